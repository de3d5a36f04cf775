/*
 * Makes one procsched call and prints its outcome, exiting 0 either way, so only the printed line
 * tells success from failure; strerrorname_np needs _GNU_SOURCE defined before the headers.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include <procsched.h>

int main(void)
{
    procsched_info info;
    const int64_t status = procsched(0, &info);
    if (status == 0) {
        printf("status=0 words=%" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64 "\n", info.word0, info.word1,
               info.word2, info.word3, info.word4);
        return 0;
    }
    const char *name = strerrorname_np(errno);
    printf("status=%" PRId64 " errno=%s\n", status, name != NULL ? name : "?");
    return 0;
}
