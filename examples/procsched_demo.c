/* Calls procsched for each selector on its command line (0 when none), in
 * turn, and shows what came back. On a kernel without the service behind
 * system call 377 that is -1 with errno ENOSYS; under the launcher
 * schedinfo-emulate, or the preloaded libschedinfo_emulator.so, whatever
 * their settings or script say. Written in C to show that the header serves
 * C callers as it is.
 *
 *   procsched_demo [SELECTOR...]      decimal (negative ones too), or 0x
 *                                     hexadecimal for the selector's 32 bits
 *
 * A selector that is no 32-bit integer is refused, before any call, with one
 * line on standard error and exit status 2: a caller that read "abc" as 0
 * would ask about a selector nobody named. */
#define _GNU_SOURCE
#include <ctype.h>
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

/* text as a selector: decimal within the 32-bit range, or 0x and at most
 * eight hexadecimal digits, the selector's bits. */
static int read_selector(const char *text, int32_t *selector)
{
    char *end = NULL;
    errno = 0;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        if (!isxdigit((unsigned char)text[2])) {
            return 0;
        }
        const unsigned long long bits = strtoull(text + 2, &end, 16);
        if (errno != 0 || *end != '\0' || bits > UINT32_MAX) {
            return 0;
        }
        *selector = (int32_t)(uint32_t)bits;
        return 1;
    }
    if (!isdigit((unsigned char)text[0]) && !(text[0] == '-' && isdigit((unsigned char)text[1]))) {
        return 0;
    }
    const long long value = strtoll(text, &end, 10);
    if (errno != 0 || *end != '\0' || value < INT32_MIN || value > INT32_MAX) {
        return 0;
    }
    *selector = (int32_t)value;
    return 1;
}

int main(int argc, char *argv[])
{
    for (int k = 1; k < argc; ++k) {
        int32_t selector = 0;
        if (!read_selector(argv[k], &selector)) {
            /* One line whatever the argument holds. */
            (void)fputs("procsched_demo: \"", stderr);
            for (const char *c = argv[k]; *c != '\0'; ++c) {
                (void)fputc(isprint((unsigned char)*c) ? *c : '?', stderr);
            }
            (void)fputs("\" is not a 32-bit integer (decimal, or 0x hexadecimal)\n", stderr);
            return 2;
        }
    }
    if (argc < 2) {
        ask(0);
    }
    for (int k = 1; k < argc; ++k) {
        int32_t selector = 0;
        (void)read_selector(argv[k], &selector);
        ask(selector);
    }
    return 0;
}
