/* A caller of procsched for the emulator's tests, built three times: linked
 * with libschedinfo.so, with schedinfo_obj.o, and statically with the
 * object. It knows nothing of the emulator; what it prints shows what a
 * program sees under it, preloaded or launched.
 *
 *   caller call STEP...         each STEP in turn: a SELECTOR, one call on a
 *                               record filled with markers and with guard
 *                               words behind it (prints status, errno, the
 *                               five words, and whether a guard was
 *                               written); cd:DIR, a change of folder;
 *                               rm:PATH, a file removed; child:ARGS and
 *                               bare-child:ARGS, this program run again
 *                               with the comma-separated ARGS, its
 *                               environment kept or empty, and waited for
 *   caller null SELECTOR        a call with a null record, errno set before
 *   caller threads N CALLS      N threads at once, thread t making CALLS calls
 *                               with selector t: what each thread got, as
 *                               "t: COUNT x OUTCOME; ..." in order of first
 *                               appearance
 *   caller raw AREA             syscall(377, 1, area) itself, for AREA null,
 *                               readonly, unmapped, partly (running into an
 *                               unmapped page), wrapping (past the end of
 *                               the address space), stack or static; and
 *                               dangling, areas left below the caller's
 *                               stack pointer by a function that returned
 *   caller fiber AREA           the same, made from a coroutine with a stack
 *                               of its own (makecontext)
 *   caller instruction SEL...   call 377 by the syscall instruction itself,
 *                               not through the C library, each SEL the
 *                               selector's whole register, 64 bits
 *                               (0xffffffff00000005: selector 5, its upper
 *                               bits set)
 *   caller syscalls             getpid, write and mmap through syscall()
 *   caller storm CALLS          CALLS calls while a timer interrupts them
 *                               with a signal every 20 microseconds
 *                               (SA_RESTART); what they got, as threads
 *                               prints it
 *   caller handler-calls N      N threads, each busy in malloc and free,
 *                               make their first call from a signal handler
 *   caller signals              counts SIGHUP, SIGINT, SIGQUIT and SIGTERM:
 *                               says "ready", then "got INT" and the like
 *                               as they come, and at SIGTERM the counts
 *   caller children             whether it has a child it did not start
 *   caller exit N | die SIGNAL  ends with status N, or by the signal
 *   caller close-streams        says "closing", closes its standard
 *                               streams and waits for SIGTERM
 *   caller MODE ...             the launcher's modes (caller_launcher.c), and
 *                               those of signals and jobs (caller_jobs.c)
 *   caller sandboxed WHAT E PROGRAM ARGS...
 *                               PROGRAM run in a sandbox where seccomp(2)
 *                               (WHAT seccomp), seccomp(2) asking for the
 *                               killable wait (killable),
 *                               process_vm_writev(2), close_range(2) or
 *                               call 377 (call377) fails with errno E */
#define _GNU_SOURCE
#include <errno.h>
#include <inttypes.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include "caller_modes.h"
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

static void print_tally(long t, const struct worker *w)
{
    printf("%ld:", t);
    for (int k = 0; k < w->outcomes; ++k) {
        printf("%s %ld x %s", k == 0 ? "" : ";", w->count[k], w->outcome[k]);
    }
    printf("\n");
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
        print_tally(t, &workers[t]);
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
    if (strcmp(kind, "wrapping") == 0) {
        /* The last words of the address space: the 88 bytes run past its
         * end. */
        /* NOLINTNEXTLINE(performance-no-int-to-ptr): an address past the end of memory is what is asked for */
        return (uint64_t *)(UINTPTR_MAX - 5 * sizeof(uint64_t) + 1);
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

/* The address of a local area of this function's, `words` 64-bit words
 * long: once it has returned, an area below the caller's stack pointer,
 * where the next call's frames go. */
static __attribute__((noinline)) uint64_t *stack_left_behind(size_t words)
{
    uint64_t area[words];
    memset(area, 0, sizeof area);
    uint64_t *address = area;
    /* Hidden from the compiler, which would otherwise return null for the
     * address of a local. */
    __asm__ volatile("" : "+r"(address) : : "memory");
    return address;
}

/* Areas left at several depths below the stack pointer, the first running
 * into where the call's own frame goes: a kernel writes there and returns. */
static int call_with_areas_left_behind(void)
{
    static const size_t depths[] = {11, 16, 64, 512, 4096};
    for (size_t k = 0; k < sizeof depths / sizeof depths[0]; ++k) {
        uint64_t *area = stack_left_behind(depths[k]);
        errno = 0;
        const long status = syscall(377, 1, area);
        printf("%zu words below: status=%ld errno=%s\n", depths[k], status, error_name(errno));
    }
    printf("and on\n");
    return 0;
}

static int call_raw(const char *kind)
{
    if (strcmp(kind, "dangling") == 0) {
        return call_with_areas_left_behind();
    }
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

/* Call 377 by the syscall instruction, as code that bypasses the C
 * library (a Go program, say) makes it: the kernel's status, -errno on
 * failure, comes back as it is. */
static void call_by_instruction(long selector)
{
    uint64_t area[11];
    for (int k = 0; k < 11; ++k) {
        area[k] = marker + (uint64_t)k;
    }
    long status = 377;
    __asm__ volatile("syscall" : "+a"(status) : "D"(selector), "S"(area) : "rcx", "r11", "memory");
    printf("status=%ld words=%#" PRIx64 " %#" PRIx64 " %#" PRIx64 " %#" PRIx64 " %#" PRIx64 "\n", status, area[0],
           area[1], area[2], area[3], area[4]);
}

extern char **environ;

/* This program run again with the comma-separated arguments, and waited
 * for; its exit status, or 128 and the signal that ended it. */
static int run_again(const char *arguments, int keep_environment)
{
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    char copy[1024];
    char *child_argv[32] = {self};
    if (length < 0 || strlen(arguments) >= sizeof copy) {
        return 2;
    }
    self[length] = '\0';
    memcpy(copy, arguments, strlen(arguments) + 1);
    int count = 1;
    char *rest = NULL;
    for (char *part = strtok_r(copy, ",", &rest); part != NULL && count < 31; part = strtok_r(NULL, ",", &rest)) {
        child_argv[count++] = part;
    }
    if (fflush(stdout) != 0) {
        return 2;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        char *no_environment[] = {NULL};
        execve(self, child_argv, keep_environment ? environ : no_environment);
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) {
        return 2;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

/* The steps of `call`, in turn; the first that fails ends them. */
static int call_steps(int count, char *steps[])
{
    for (int k = 0; k < count; ++k) {
        const char *step = steps[k];
        int status = 0;
        if (strncmp(step, "cd:", 3) == 0) {
            status = chdir(step + 3) == 0 ? 0 : 2;
        } else if (strncmp(step, "rm:", 3) == 0) {
            status = unlink(step + 3) == 0 ? 0 : 2;
        } else if (strncmp(step, "child:", 6) == 0) {
            status = run_again(step + 6, 1);
        } else if (strncmp(step, "bare-child:", 11) == 0) {
            status = run_again(step + 11, 0);
        } else {
            char *end = NULL;
            const long selector = strtol(step, &end, 0);
            if (*step == '\0' || *end != '\0') {
                status = 2;
            } else {
                call_once((int32_t)selector);
            }
        }
        if (status != 0) {
            printf("step %s: status %d\n", step, status);
            return status;
        }
    }
    return 0;
}

static volatile sig_atomic_t ticks;

static void tick(int signal_number)
{
    (void)signal_number;
    ticks = ticks + 1;
}

/* Calls while a timer interrupts them every 20 microseconds, with a handler
 * that asks for interrupted calls to be restarted. */
static int call_in_storm(long calls)
{
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = tick;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    const struct itimerval every_20_us = {{0, 20}, {0, 20}};
    if (calls < 1 || sigaction(SIGALRM, &action, NULL) != 0 || setitimer(ITIMER_REAL, &every_20_us, NULL) != 0) {
        return 2;
    }
    static struct worker self;
    self.selector = 1;
    self.calls = calls;
    call_many(&self);
    const struct itimerval stop = {{0, 0}, {0, 0}};
    (void)setitimer(ITIMER_REAL, &stop, NULL);
    print_tally(0, &self);
    /* A storm that never came would prove nothing. */
    return ticks > 100 ? 0 : 3;
}

struct busy_thread {
    pthread_t thread;
    atomic_int started;
    volatile sig_atomic_t called;
    long status;
    int error;
    uint64_t first;
};

static __thread struct busy_thread *current;

/* The thread's first call of all, made from a signal handler that may have
 * interrupted malloc: as the C library's syscall() is, it must be safe to
 * make there. */
static void call_from_handler(int signal_number)
{
    (void)signal_number;
    uint64_t area[11] = {0};
    const int saved = errno;
    current->status = syscall(377, 1, area);
    current->error = current->status == -1 ? errno : 0;
    current->first = area[0];
    errno = saved;
    current->called = 1;
}

static void *allocate_until_called(void *arg)
{
    current = arg;
    atomic_store(&current->started, 1);
    for (size_t size = 4096; !current->called; size = 4096 + (size * 37) % 4096) {
        /* Larger than the per-thread caches, so that malloc takes its
         * arena's lock. */
        void *block = malloc(size);
        __asm__ volatile("" : : "r"(block) : "memory");
        free(block);
    }
    return NULL;
}

static int call_from_handlers(long count)
{
    static struct busy_thread threads[most_threads];
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = call_from_handler;
    sigemptyset(&action.sa_mask);
    if (count < 1 || count > most_threads || sigaction(SIGUSR1, &action, NULL) != 0) {
        return 2;
    }
    /* A call that deadlocks must end the run, not stall it. */
    alarm(30);
    long good = 0;
    for (long t = 0; t < count; ++t) {
        if (pthread_create(&threads[t].thread, NULL, allocate_until_called, &threads[t]) != 0) {
            return 2;
        }
        /* Let it get well into its allocations before the signal comes. */
        while (!atomic_load(&threads[t].started)) {
        }
        for (volatile long spin = 0; spin < 100000; ++spin) {
        }
        pthread_kill(threads[t].thread, SIGUSR1);
        pthread_join(threads[t].thread, NULL);
        good += threads[t].status == 0 && threads[t].first == 1;
    }
    printf("%ld of %ld first calls from a handler: status=0 first=0x1\n", good, count);
    return 0;
}

static volatile sig_atomic_t signal_counts[NSIG];

static void count_signal(int signal_number)
{
    signal_counts[signal_number] = signal_counts[signal_number] + 1;
}

static int count_signals(void)
{
    static const int counted[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};
    static const char *const names[] = {"HUP", "INT", "QUIT", "TERM"};
    enum { kinds = sizeof counted / sizeof counted[0] };
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = count_signal;
    sigemptyset(&action.sa_mask);
    /* Blocked but while waiting, so that none comes between a look at the
     * counts and the wait. */
    sigset_t blocked;
    sigemptyset(&blocked);
    for (size_t k = 0; k < kinds; ++k) {
        sigaddset(&blocked, counted[k]);
        if (sigaction(counted[k], &action, NULL) != 0) {
            return 2;
        }
    }
    if (pthread_sigmask(SIG_BLOCK, &blocked, NULL) != 0) {
        return 2;
    }
    printf("ready\n");
    (void)fflush(stdout);
    sigset_t none;
    sigemptyset(&none);
    int seen[kinds] = {0};
    while (signal_counts[SIGTERM] == 0) {
        /* NOLINTNEXTLINE(concurrency-mt-unsafe): the program's one thread waits here */
        sigsuspend(&none);
        for (size_t k = 0; k < kinds; ++k) {
            for (; seen[k] < signal_counts[counted[k]]; ++seen[k]) {
                printf("got %s\n", names[k]);
            }
        }
        (void)fflush(stdout);
    }
    printf("HUP=%d INT=%d QUIT=%d TERM=%d\n", (int)signal_counts[SIGHUP], (int)signal_counts[SIGINT],
           (int)signal_counts[SIGQUIT], (int)signal_counts[SIGTERM]);
    return 0;
}

/* PROGRAM run in a sandbox where one kind of system call fails with
 * `error`: every seccomp(2) call ("seccomp"), as where the kernel has no
 * filters or a sandbox forbids them; a seccomp(2) call asking for the
 * killable wait of Linux 5.19 ("killable"), as on an older kernel; every
 * process_vm_writev(2) ("process_vm_writev"), as in a sandbox that forbids
 * it; or every close_range(2) ("close_range"), as before Linux 5.9. */
static int run_sandboxed(const char *what, int error, char *argv[])
{
    const int killable = strcmp(what, "killable") == 0;
    unsigned int number = 0;
    if (strcmp(what, "seccomp") == 0 || killable) {
        number = SYS_seccomp;
    } else if (strcmp(what, "process_vm_writev") == 0) {
        number = SYS_process_vm_writev;
    } else if (strcmp(what, "close_range") == 0) {
        number = SYS_close_range;
    } else if (strcmp(what, "call377") == 0) {
        number = 377;
    } else {
        return 2;
    }
    struct sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 5),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, number, 0, 3),
        /* The second argument's low word: seccomp(2)'s flags. */
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[1])),
        killable
            ? (struct sock_filter)BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV, 0, 1)
            : (struct sock_filter)BPF_JUMP(BPF_JMP | BPF_JA, 0, 0, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ((uint32_t)error & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program = {sizeof code / sizeof code[0], code};
    if (error < 1 || prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
        return 2;
    }
    execv(argv[0], argv);
    return 127;
}

/* Says so, closes its standard streams, and waits for SIGTERM: whoever reads
 * its output sees the end of it while it still runs. */
static int close_streams(void)
{
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    if (pthread_sigmask(SIG_BLOCK, &term, NULL) != 0) {
        return 2;
    }
    printf("closing\n");
    (void)fflush(stdout);
    for (int fd = 0; fd < 3; ++fd) {
        (void)close(fd);
    }
    int received = 0;
    return sigwait(&term, &received) == 0 ? 0 : 2;
}

static int die_by(int signal_number)
{
    /* Without a core to leave behind. */
    const struct rlimit no_core = {0, 0};
    (void)setrlimit(RLIMIT_CORE, &no_core);
    (void)signal(signal_number, SIG_DFL);
    (void)raise(signal_number);
    return 2;
}

int main(int argc, char *argv[])
{
    const int launcher_status = launcher_mode(argc, argv);
    if (launcher_status >= 0) {
        return launcher_status;
    }
    const int jobs_status = jobs_mode(argc, argv);
    if (jobs_status >= 0) {
        return jobs_status;
    }
    if (argc >= 3 && strcmp(argv[1], "call") == 0) {
        return call_steps(argc - 2, argv + 2);
    }
    if (argc >= 3 && strcmp(argv[1], "instruction") == 0) {
        for (int k = 2; k < argc; ++k) {
            call_by_instruction((long)strtoull(argv[k], NULL, 0));
        }
        return 0;
    }
    if (argc == 3 && strcmp(argv[1], "storm") == 0) {
        return call_in_storm(strtol(argv[2], NULL, 10));
    }
    if (argc == 3 && strcmp(argv[1], "handler-calls") == 0) {
        return call_from_handlers(strtol(argv[2], NULL, 10));
    }
    if (argc == 2 && strcmp(argv[1], "signals") == 0) {
        return count_signals();
    }
    if (argc == 2 && strcmp(argv[1], "children") == 0) {
        const int none = waitpid(-1, NULL, WNOHANG) < 0 && errno == ECHILD;
        printf("%s\n", none ? "no child" : "a child it did not start");
        return 0;
    }
    if (argc == 3 && strcmp(argv[1], "exit") == 0) {
        return (int)strtol(argv[2], NULL, 10);
    }
    if (argc >= 5 && strcmp(argv[1], "sandboxed") == 0) {
        return run_sandboxed(argv[2], (int)strtol(argv[3], NULL, 10), argv + 4);
    }
    if (argc == 2 && strcmp(argv[1], "close-streams") == 0) {
        return close_streams();
    }
    if (argc == 3 && strcmp(argv[1], "die") == 0) {
        return die_by((int)strtol(argv[2], NULL, 10));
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
        stderr, "usage: caller call STEP... | null SELECTOR | threads N CALLS | raw AREA | fiber AREA | "
                "instruction SELECTOR... | "
                "syscalls | storm CALLS | handler-calls N | signals | children | close-streams | exit N | die SIGNAL | "
                "sandboxed WHAT E PROGRAM ARGS...\n");
    return 2;
}
