/* A caller of procsched for the emulator's tests, built twice: linked with
 * libschedinfo.so and with schedinfo_obj.o. It knows nothing of the
 * emulator; what it prints shows what a program sees under it.
 *
 *   caller call SELECTOR      one call on a record filled with markers, with
 *                             guard words behind it: status, errno, the five
 *                             words, and whether a guard was written
 *   caller threads N W0..W4   N threads, 1000 calls each, at once: how many
 *                             calls succeeded with exactly the words W0..W4
 *   caller syscalls           getpid and write through syscall() */
#define _GNU_SOURCE
#include <errno.h>
#include <inttypes.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "procsched.h"

static const uint64_t marker = 0xdeadbeefcafef00dULL;

struct guarded {
    procsched_info info;
    uint64_t guard[6];
};

static int call_once(int32_t selector)
{
    struct guarded g;
    const uint64_t words[5] = {marker, marker + 1, marker + 2, marker + 3, marker + 4};
    memcpy(&g.info, words, sizeof g.info);
    for (int k = 0; k < 6; ++k) {
        g.guard[k] = marker;
    }
    errno = 0;
    const int64_t status = procsched(selector, &g.info);
    const int error = errno;
    const char *name = strerrorname_np(error);
    int guard_written = 0;
    for (int k = 0; k < 6; ++k) {
        guard_written |= g.guard[k] != marker;
    }
    printf("status=%" PRId64 " errno=%s words=%#" PRIx64 " %#" PRIx64 " %#" PRIx64 " %#" PRIx64 " %#" PRIx64
           " guard=%s\n",
           status, error == 0 ? "0" : (name != NULL ? name : "?"), g.info.word0, g.info.word1, g.info.word2,
           g.info.word3, g.info.word4, guard_written ? "written" : "intact");
    return 0;
}

static uint64_t expected[5];
enum { calls_per_thread = 1000 };

struct worker {
    pthread_t thread;
    int32_t first_selector;
    long answered;
};

static void *call_many(void *arg)
{
    struct worker *self = arg;
    for (int i = 0; i < calls_per_thread; ++i) {
        procsched_info info = {0};
        if (procsched(self->first_selector + i, &info) == 0 && info.word0 == expected[0] && info.word1 == expected[1] &&
            info.word2 == expected[2] && info.word3 == expected[3] && info.word4 == expected[4]) {
            ++self->answered;
        }
    }
    return NULL;
}

static int call_from_threads(int count, char **words)
{
    for (int k = 0; k < 5; ++k) {
        expected[k] = strtoull(words[k], NULL, 0);
    }
    struct worker workers[64];
    if (count < 1 || count > 64) {
        return 2;
    }
    for (int t = 0; t < count; ++t) {
        workers[t].first_selector = t * calls_per_thread;
        workers[t].answered = 0;
        if (pthread_create(&workers[t].thread, NULL, call_many, &workers[t]) != 0) {
            return 2;
        }
    }
    long answered = 0;
    for (int t = 0; t < count; ++t) {
        pthread_join(workers[t].thread, NULL);
        answered += workers[t].answered;
    }
    printf("answered=%ld of %ld\n", answered, (long)count * calls_per_thread);
    return 0;
}

static int other_calls(void)
{
    const long pid = syscall(SYS_getpid);
    static const char text[] = "write through syscall\n";
    if (fflush(stdout) != 0) {
        return 2;
    }
    const long written = syscall(SYS_write, 1, text, sizeof text - 1);
    printf("getpid=%s write=%s\n", pid == (long)getpid() ? "same" : "different",
           written == (long)(sizeof text - 1) ? "whole" : "short");
    return 0;
}

int main(int argc, char *argv[])
{
    if (argc == 3 && strcmp(argv[1], "call") == 0) {
        return call_once((int32_t)strtol(argv[2], NULL, 0));
    }
    if (argc == 8 && strcmp(argv[1], "threads") == 0) {
        return call_from_threads((int)strtol(argv[2], NULL, 10), argv + 3);
    }
    if (argc == 2 && strcmp(argv[1], "syscalls") == 0) {
        return other_calls();
    }
    (void)fprintf(stderr, "usage: caller call SELECTOR | threads N W0 W1 W2 W3 W4 | syscalls\n");
    return 2;
}
