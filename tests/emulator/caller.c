/* A caller of procsched for the emulator's tests, built twice: linked with
 * libschedinfo.so and with schedinfo_obj.o. It knows nothing of the
 * emulator; what it prints shows what a program sees under it.
 *
 *   caller call SELECTOR...     one call per selector, in order, each on a
 *                               record filled with markers and with guard
 *                               words behind it: status, errno, the five
 *                               words, and whether a guard was written
 *   caller null SELECTOR        a call with a null record, errno set before
 *   caller threads N CALLS      N threads at once, thread t making CALLS calls
 *                               with selector t: what each thread got, as
 *                               "t: COUNT x OUTCOME; ..." in order of first
 *                               appearance
 *   caller raw AREA             syscall(377, 1, area) itself, for AREA null,
 *                               readonly, unmapped, partly (running into an
 *                               unmapped page), stack or static
 *   caller fiber AREA           the same, made from a coroutine with a stack
 *                               of its own (makecontext)
 *   caller syscalls             getpid, write and mmap through syscall() */
#define _GNU_SOURCE
#include <errno.h>
#include <inttypes.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include "procsched.h"

static const uint64_t marker = 0xdeadbeefcafef00dULL;

struct guarded {
    procsched_info info;
    uint64_t guard[6];
};

static const char *error_name(int error)
{
    const char *name = strerrorname_np(error);
    return error == 0 ? "0" : (name != NULL ? name : "?");
}

/* One call's outcome as one line's text. */
static void describe(char *out, size_t room, int64_t status, int error, const procsched_info *info)
{
    (void)snprintf(out, room,
                   "status=%" PRId64 " errno=%s words=%#" PRIx64 " %#" PRIx64 " %#" PRIx64 " %#" PRIx64 " %#" PRIx64,
                   status, error_name(error), info->word0, info->word1, info->word2, info->word3, info->word4);
}

static void call_once(int32_t selector)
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
    int guard_written = 0;
    for (int k = 0; k < 6; ++k) {
        guard_written |= g.guard[k] != marker;
    }
    char outcome[256];
    describe(outcome, sizeof outcome, status, error, &g.info);
    printf("%s guard=%s\n", outcome, guard_written ? "written" : "intact");
}

static void call_null(int32_t selector)
{
    errno = 12345;
    const int64_t status = procsched(selector, NULL);
    printf("status=%" PRId64 " errno=%d\n", status, errno);
}

enum { most_outcomes = 4, most_threads = 64 };

struct worker {
    pthread_t thread;
    long calls;
    long count[most_outcomes];
    int32_t selector;
    int outcomes;
    char outcome[most_outcomes][256];
};

static void *call_many(void *arg)
{
    struct worker *self = arg;
    for (long i = 0; i < self->calls; ++i) {
        procsched_info info = {0};
        errno = 0;
        const int64_t status = procsched(self->selector, &info);
        char outcome[256];
        describe(outcome, sizeof outcome, status, errno, &info);
        int k = 0;
        while (k < self->outcomes && strcmp(self->outcome[k], outcome) != 0) {
            ++k;
        }
        if (k == self->outcomes && k < most_outcomes) {
            memcpy(self->outcome[k], outcome, sizeof outcome);
            self->outcomes = k + 1;
        }
        if (k < self->outcomes) {
            ++self->count[k];
        }
    }
    return NULL;
}

static int call_from_threads(long count, long calls)
{
    static struct worker workers[most_threads];
    if (count < 1 || count > most_threads || calls < 1) {
        return 2;
    }
    for (long t = 0; t < count; ++t) {
        workers[t].selector = (int32_t)t;
        workers[t].calls = calls;
        if (pthread_create(&workers[t].thread, NULL, call_many, &workers[t]) != 0) {
            return 2;
        }
    }
    for (long t = 0; t < count; ++t) {
        pthread_join(workers[t].thread, NULL);
        printf("%ld:", t);
        for (int k = 0; k < workers[t].outcomes; ++k) {
            printf("%s %ld x %s", k == 0 ? "" : ";", workers[t].count[k], workers[t].outcome[k]);
        }
        printf("\n");
    }
    return 0;
}

/* The area that `raw` hands the call, in memory of the kind asked for. */
static uint64_t *raw_area(const char *kind, uint64_t *stack_area)
{
    const size_t page = (size_t)sysconf(_SC_PAGESIZE);
    if (strcmp(kind, "null") == 0) {
        return NULL;
    }
    if (strcmp(kind, "stack") == 0) {
        return stack_area;
    }
    if (strcmp(kind, "static") == 0) {
        /* cppcheck-suppress unassignedVariable ; the call under test writes it */
        static uint64_t static_area[11];
        return static_area;
    }
    /* cppcheck-suppress invalidFunctionArg ; an anonymous mapping takes -1 for its file */
    char *pages = mmap(NULL, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) {
        return NULL;
    }
    if (strcmp(kind, "readonly") == 0 && mprotect(pages, 2 * page, PROT_READ) == 0) {
        return (uint64_t *)pages;
    }
    if (strcmp(kind, "unmapped") == 0 && munmap(pages, 2 * page) == 0) {
        /* cppcheck-suppress deallocret ; an address where nothing is mapped is what is asked for */
        return (uint64_t *)pages;
    }
    /* Five words before the end of the first page, the rest of the reply's
     * 88 bytes in the second, which is taken away. */
    if (strcmp(kind, "partly") == 0 && munmap(pages + page, page) == 0) {
        /* cppcheck-suppress deallocret ; the first page stays mapped, only the second is gone */
        return (uint64_t *)(pages + page - 5 * sizeof(uint64_t));
    }
    return NULL;
}

static int call_raw(const char *kind)
{
    uint64_t stack_area[11] = {0};
    uint64_t *area = raw_area(kind, stack_area);
    const int null = strcmp(kind, "null") == 0;
    if (area == NULL && !null) {
        return 2;
    }
    errno = 0;
    const long status = syscall(377, 1, area);
    const int error = errno;
    printf("status=%ld errno=%s", status, error_name(error));
    /* What a call that wrote in part left in the part it could write. */
    const int readable = strcmp(kind, "partly") == 0 || strcmp(kind, "stack") == 0 || strcmp(kind, "static") == 0;
    if (readable && area != NULL) {
        printf(" first=%#" PRIx64 " fifth=%#" PRIx64, area[0], area[4]);
    }
    printf(" and on\n");
    return 0;
}

static ucontext_t caller_context;
static ucontext_t fiber_context;
static const char *fiber_kind;
static int fiber_status;

static void in_fiber(void)
{
    fiber_status = call_raw(fiber_kind);
}

static int call_raw_from_fiber(const char *kind)
{
    static char fiber_stack[256 * 1024];
    /* cppcheck-suppress getcontextCalled ; a coroutine is what is tried here, and this is how C makes one */
    if (getcontext(&fiber_context) != 0) {
        return 2;
    }
    fiber_context.uc_stack.ss_sp = fiber_stack;
    fiber_context.uc_stack.ss_size = sizeof fiber_stack;
    fiber_context.uc_link = &caller_context;
    /* cppcheck-suppress makecontextCalled ; a coroutine is what is tried here, and this is how C makes one */
    makecontext(&fiber_context, in_fiber, 0);
    fiber_kind = kind;
    /* cppcheck-suppress swapcontextCalled ; a coroutine is what is tried here, and this is how C makes one */
    return swapcontext(&caller_context, &fiber_context) == 0 ? fiber_status : 2;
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

    /* mmap takes six argument words: its last, the offset, picks the file's
     * second page, which says so. */
    const long page = sysconf(_SC_PAGESIZE);
    const int fd = memfd_create("caller", MFD_CLOEXEC);
    static const char second[] = "second page";
    if (fd < 0 || ftruncate(fd, 2 * page) != 0 || pwrite(fd, second, sizeof second, page) != (ssize_t)sizeof second) {
        return 2;
    }
    const long mapped = syscall(SYS_mmap, NULL, page, PROT_READ, MAP_SHARED, fd, page);
    /* NOLINTNEXTLINE(performance-no-int-to-ptr): the call returns the mapping's address as a number */
    const char *seen = mapped == -1 ? "(failed)" : (const char *)mapped;
    printf("mmap at an offset=%s\n", strcmp(seen, second) == 0 ? "the page asked for" : "another page");
    return 0;
}

int main(int argc, char *argv[])
{
    if (argc >= 3 && strcmp(argv[1], "call") == 0) {
        for (int k = 2; k < argc; ++k) {
            call_once((int32_t)strtol(argv[k], NULL, 0));
        }
        return 0;
    }
    if (argc == 3 && strcmp(argv[1], "null") == 0) {
        call_null((int32_t)strtol(argv[2], NULL, 0));
        return 0;
    }
    if (argc == 4 && strcmp(argv[1], "threads") == 0) {
        return call_from_threads(strtol(argv[2], NULL, 10), strtol(argv[3], NULL, 10));
    }
    if (argc == 3 && strcmp(argv[1], "raw") == 0) {
        return call_raw(argv[2]);
    }
    if (argc == 3 && strcmp(argv[1], "fiber") == 0) {
        return call_raw_from_fiber(argv[2]);
    }
    if (argc == 2 && strcmp(argv[1], "syscalls") == 0) {
        return other_calls();
    }
    (void)fprintf(
        stderr,
        "usage: caller call SELECTOR... | null SELECTOR | threads N CALLS | raw AREA | fiber AREA | syscalls\n");
    return 2;
}
