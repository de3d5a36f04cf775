/* Calls procsched for each selector on its command line (0 when none), in
 * turn, and shows what came back. On a kernel without the service behind
 * system call 377 that is -1 with errno ENOSYS; under the emulator,
 * libschedinfo_emulator.so, whatever its settings or script say. Written in C
 * to show that the header serves C callers as it is.
 *
 *   procsched_demo [SELECTOR...]      decimal, or 0x hexadecimal */
#define _GNU_SOURCE
#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "procsched.h"

static void ask(int32_t selector)
{
    procsched_info info = {0};
    errno = 0;
    const int64_t status = procsched(selector, &info);
    if (status == 0) {
        printf("procsched(%" PRId32 ") = 0: %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64 "\n", selector,
               info.word0, info.word1, info.word2, info.word3, info.word4);
    } else if (status == -1) {
        const char *name = strerrorname_np(errno);
        const char *description = strerrordesc_np(errno);
        printf("procsched(%" PRId32 ") = -1, errno %s (%s)\n", selector, name != NULL ? name : "?",
               description != NULL ? description : "unknown error");
    } else {
        printf("procsched(%" PRId32 ") = %" PRId64 "\n", selector, status);
    }
}

int main(int argc, char *argv[])
{
    if (argc < 2) {
        ask(0);
    }
    for (int k = 1; k < argc; ++k) {
        ask((int32_t)strtol(argv[k], NULL, 0));
    }
    return 0;
}
