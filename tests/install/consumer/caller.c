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
    const char *name = strerrorname_np(errno);
    printf("status=%" PRId64 " errno=%s\n", status, name != NULL ? name : "?");
    return 0;
}
