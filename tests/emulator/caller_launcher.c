/* The caller's modes for what the launcher owes a program it runs: who
 * writes its replies, what it holds, and what happens to a reply when its
 * caller goes away while the writer is held at its write (by hold_writer,
 * which creates the files these modes wait for). Built into every caller,
 * the static one included.
 *
 *   caller ancestry          a call, then whether the process that holds a
 *                            seccomp listener is one of its ancestors
 *   caller parent-fds [LOG]  a call, then what its parent's descriptors
 *                            are, by kind: listeners, the log, /dev/null,
 *                            and others than its own (channels, signalfds,
 *                            a caller's memory)
 *   caller exec-race DIR     a call into a page of a file, during which
 *                            another thread runs this program again, which
 *                            maps the same file at the same address: what
 *                            the new image's page holds after the held
 *                            write
 *   caller pid-reuse DIR     a child's call, during which the child is
 *                            killed and its process id given (by
 *                            ns_last_pid) to a new child of the same layout:
 *                            what the new child's global holds after it
 *   caller slow-area         a call whose reply area faults in slowly
 *                            (through userfaultfd: once another thread has
 *                            made 100 calls, or after ten seconds), and
 *                            those 100 calls: whether they were answered
 *                            first
 *   caller held-areas N      N calls, each from a thread of its own, into a
 *                            reply area that faults in never (its
 *                            userfaultfd is never filled in); once the
 *                            launcher's answers are stuck on them, one
 *                            more call into a plain area: "held N; the
 *                            next call answered" (or "unanswered" after ten
 *                            seconds)
 *   caller stuck-area        leaves a child whose call's reply area faults
 *                            in never (its userfaultfd is never filled in),
 *                            waits until the launcher's answer is stuck on
 *                            it, says "leftover=PID taken=1" (0: not within
 *                            ten seconds, with the reason where one is
 *                            known) and ends with status 3
 *   caller exec-keeps-memory METHOD   two replies, then this program
 *                            again by exec (execve, execveat or i386, where
 *                            the machine has the 32-bit gate) while
 *                            another process keeps the old memory alive,
 *                            and a reply into a read-only area at the same
 *                            address: what the last call got
 *   caller thread-exec-keeps-memory   the same, with the exec run by
 *                            another thread
 *   caller held-exec-keeps-memory     the same, with the other thread's
 *                            exec held up (by a userfaultfd page among its
 *                            arguments) until this thread has had three
 *                            replies more
 *   caller tid-reuse         two replies to a thread, which ends; then a
 *                            reply to a child that takes its id (by
 *                            ns_last_pid): what the child got, and whether
 *                            this process's global took it instead
 *   caller exec-storm N      N execs of a program that is not there, under
 *                            a timer's signals every 20 microseconds without
 *                            SA_RESTART: whether any failed with EINTR
 *   caller undumpable        two calls, then a call from the same thread
 *                            and one from a new thread once the process is
 *                            no longer dumpable: what each got
 *   caller late-call DIR     once DIR/go exists, a call, and what it got into
 *                            DIR/result
 *   caller call-after-keeper DIR   once DIR/go exists, kills the
 *                            launcher's keeper, which answers what remains
 *                            (and whose command line names DIR),
 *                            then a call, and an exec in a child: what
 *                            each got ("ran" for an exec that ran), into
 *                            DIR/result
 *   caller stranger-at-launcher LAUNCHER CALLER
 *                            as the PID 1 of a namespace of its own, runs
 *                            LAUNCHER --reply "1 2 3 4 5" -- CALLER sleeper;
 *                            once the sleeper runs, stops the launcher and
 *                            its keeper, kills the launcher and gives its
 *                            process id to a stopped child of its own (by
 *                            ns_last_pid), then lets the keeper go on,
 *                            which ends the sleeper and itself: "stranger
 *                            left alone", or "stranger continued" where the
 *                            keeper's signal to its launcher reached it
 *   caller keeper-stopped LAUNCHER ARGS...
 *                            as a child subreaper, runs LAUNCHER ARGS (its
 *                            output to /dev/null) round after round; as
 *                            soon as the launcher's keeper is there (its
 *                            child named schedinfo-keeper), and after a
 *                            delay of 0 to 2.5 ms, stops the keeper and
 *                            never continues it: "every run ended", or the
 *                            round whose run did not end, and all that came
 *                            of it, within ten seconds (the keeper and
 *                            everything else are then killed)
 *   caller keeper-killed-at-end LAUNCHER ARGS...
 *                            as keeper-stopped, but waits for the program
 *                            (the first child of one of the keeper's
 *                            threads) to end, and kills the keeper 0 to 60
 *                            microseconds later: "every run ended as its
 *                            program", or the round whose launcher did not
 *                            end, or ended otherwise
 *   caller sleeper           its process id, then a minute's sleep
 *   caller reap-all          starts a child and reaps children until none
 *                            is left, as an init does
 *   caller subreaper PROGRAM ARGS...      PROGRAM as a child subreaper
 *   caller limit-fsize BYTES PROGRAM ARGS...
 *                            PROGRAM with its file-size limit at BYTES */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <linux/userfaultfd.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "caller_modes.h"
#include "process_files.h"

/* Where the reuse cases' replies are asked for: at the same address in a
 * child made by fork. */
static volatile uint64_t race_area[11];

/* A page mapped at where, privately, or NULL where the address is taken (or
 * the kernel placed the page elsewhere): both images of the exec cases ask
 * for their replies at one address. */
static void *map_exactly(void *where, int protection, int flags, int fd)
{
    /* cppcheck-suppress invalidFunctionArg ; an anonymous mapping takes -1 for its file */
    void *area = mmap(where, 4096, protection, MAP_PRIVATE | MAP_FIXED_NOREPLACE | flags, fd, 0);
    if (area == where) {
        return area;
    }
    if (area != MAP_FAILED) {
        (void)munmap(area, 4096);
    }
    return NULL;
}

/* Where the exec race's reply is asked for: a page of DIR/area, mapped
 * privately at this address by both images. A reply into a file's pages
 * calls in a second answering thread of the launcher's, which lets the
 * other thread's exec go on while the first is held at its write; the
 * launcher holds up an exec, as a call, while no thread is free. NULL when
 * it cannot be mapped there. */
#define RACE_FILE_AREA ((void *)0x6e0000000000)

static volatile uint64_t *race_file_area(const char *dir)
{
    char path[4096];
    (void)snprintf(path, sizeof path, "%s/area", dir);
    const int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ftruncate(fd, 4096) != 0) {
        return NULL;
    }
    void *area = map_exactly(RACE_FILE_AREA, PROT_READ | PROT_WRITE, 0, fd);
    (void)close(fd);
    return area;
}

/* Waits for DIR/name to exist; exits with 3 after half a minute. */
static void wait_for_file(const char *dir, const char *name)
{
    char path[4096];
    (void)snprintf(path, sizeof path, "%s/%s", dir, name);
    for (int k = 0; k < 6000; ++k) {
        if (access(path, F_OK) == 0) {
            return;
        }
        pause_ms(5);
    }
    printf("no %s after half a minute\n", name);
    (void)fflush(stdout);
    _exit(3);
}

static long parent_of(long pid)
{
    char path[64];
    (void)snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    FILE *stat = fopen(path, "re");
    long parent = 0;
    /* The name, in parentheses, may hold anything: the fields after its
     * last parenthesis are the state and the parent. */
    char line[1024];
    if (stat != NULL && fgets(line, sizeof line, stat) != NULL) {
        const char *end = strrchr(line, ')');
        /* ") S 1234 ...": the state, then the parent. */
        if (end != NULL && end[1] == ' ' && end[2] != '\0' && end[3] == ' ') {
            parent = strtol(end + 4, NULL, 10);
        }
    }
    if (stat != NULL) {
        (void)fclose(stat);
    }
    return parent;
}

static int ancestry(void)
{
    uint64_t area[11] = {0};
    const long status = syscall(377, 1, area);
    const char *writer = "none among its ancestors";
    for (long pid = parent_of((long)getpid()); pid > 0; pid = parent_of(pid)) {
        char number[32];
        (void)snprintf(number, sizeof number, "%ld", pid);
        if (holds_listener(number)) {
            writer = "an ancestor";
            break;
        }
    }
    printf("status=%ld first=%#" PRIx64 " listener held by %s\n", status, area[0], writer);
    return 0;
}

static int parent_fds(const char *log)
{
    /* Answered only once the launcher has given up what it was started
     * with: before, its descriptors are still being closed. */
    uint64_t area[11] = {0};
    if (syscall(377, 1, area) != 0) {
        return 2;
    }
    char path[64];
    (void)snprintf(path, sizeof path, "/proc/%ld/fd", (long)getppid());
    DIR *fds = opendir(path);
    if (fds == NULL) {
        return 2;
    }
    int listeners = 0;
    int logs = 0;
    int nulls = 0;
    int own = 0;
    int others = 0;
    /* cppcheck-suppress readdirCalled ; one thread reads this folder, and readdir_r is deprecated */
    for (struct dirent *entry = readdir(fds); entry != NULL; entry = readdir(fds)) {
        char link[4096];
        char target[4096];
        (void)snprintf(link, sizeof link, "%s/%s", path, entry->d_name);
        const ssize_t length = entry->d_name[0] == '.' ? -1 : readlink(link, target, sizeof target - 1);
        if (length <= 0) {
            continue;
        }
        target[length] = '\0';
        if (strcmp(target, "anon_inode:seccomp notify") == 0) {
            ++listeners;
        } else if (log != NULL && strcmp(target, log) == 0) {
            ++logs;
        } else if (strcmp(target, "/dev/null") == 0) {
            ++nulls;
        } else if (strncmp(target, "/proc/", 6) == 0 || strncmp(target, "socket:", 7) == 0 ||
                   strncmp(target, "anon_inode:[", 12) == 0) {
            ++own; /* a caller's memory or map, a channel to the launcher, a signalfd */
        } else {
            ++others;
            printf("other: %s\n", target);
        }
    }
    (void)closedir(fds);
    printf("listeners=%d log=%d null=%d others=%d\n", listeners, logs, nulls, others);
    (void)own;
    return 0;
}

/* This program run anew in this process, in mode with dir; returns only
 * when it cannot be. */
static void run_again(char *mode, char *dir)
{
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length > 0) {
        self[length] = '\0';
        char *const argv[] = {self, mode, dir, NULL};
        execv(self, argv);
    }
    printf("cannot run again\n");
    (void)fflush(stdout);
}

static void *exec_again(void *dir)
{
    wait_for_file(dir, "held");
    run_again("exec-race-after", dir);
    _exit(2);
}

static int exec_race(char *dir)
{
    volatile uint64_t *area = race_file_area(dir);
    if (area == NULL) {
        return 2;
    }
    touch(dir, "started");
    pthread_t thread;
    if (pthread_create(&thread, NULL, exec_again, dir) != 0) {
        return 2;
    }
    wait_for_file(dir, "attached");
    /* Never answered: the other thread's exec ends this one. */
    (void)syscall(377, 1, area);
    printf("the call returned\n");
    return 2;
}

static int exec_race_after(const char *dir)
{
    volatile uint64_t *area = race_file_area(dir);
    if (area == NULL) {
        return 2;
    }
    printf("new image: %#" PRIx64 "\n", area[0]);
    (void)fflush(stdout);
    touch(dir, "execd");
    wait_for_file(dir, "written");
    printf("after the held write: %#" PRIx64 "\n", area[0]);
    return 0;
}

/* Makes id the next one that this PID namespace gives a process, if free
 * (through ns_last_pid): 0, or 2. */
static int give_next(pid_t id)
{
    const int last = open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
    char number[32];
    const int length = snprintf(number, sizeof number, "%d", (int)id - 1);
    if (last < 0 || write(last, number, (size_t)length) != (ssize_t)length || close(last) != 0) {
        printf("cannot choose the next process id\n");
        return 2;
    }
    return 0;
}

static int pid_reuse(const char *dir)
{
    touch(dir, "started");
    const pid_t caller = fork();
    if (caller == 0) {
        wait_for_file(dir, "attached");
        (void)syscall(377, 1, race_area);
        _exit(0);
    }
    wait_for_file(dir, "held");
    int status = 0;
    if (caller < 0 || kill(caller, SIGKILL) != 0 || waitpid(caller, &status, 0) != caller) {
        return 2;
    }
    /* The next process of this namespace gets the dead caller's id. */
    if (give_next(caller) != 0) {
        return 2;
    }
    const pid_t victim = fork();
    if (victim == 0) {
        if (getpid() != caller) {
            printf("the id went to another\n");
            (void)fflush(stdout);
            _exit(3);
        }
        touch(dir, "victim");
        wait_for_file(dir, "written");
        printf("the new child's global after the held write: %#" PRIx64 "\n", race_area[0]);
        (void)fflush(stdout);
        _exit(0);
    }
    if (victim < 0 || waitpid(victim, &status, 0) != victim) {
        return 2;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
}

static atomic_int first_thread_id;

static void *call_twice(void *unused)
{
    (void)unused;
    uint64_t area[11] = {0};
    int answered = 0;
    for (int k = 0; k < 2; ++k) {
        answered += syscall(377, 1, area) == 0;
    }
    if (answered == 2) {
        first_thread_id = (int)gettid();
    }
    return NULL;
}

static int tid_reuse(void)
{
    pthread_t thread;
    if (pthread_create(&thread, NULL, call_twice, NULL) != 0 || pthread_join(thread, NULL) != 0 ||
        first_thread_id == 0) {
        return 2;
    }
    /* Gone once the kernel no longer finds it by its id. */
    const pid_t tid = (pid_t)first_thread_id;
    for (int k = 0; k < 3000 && syscall(SYS_tgkill, getpid(), tid, 0) == 0; ++k) {
        pause_ms(1);
    }
    /* The number itself is freed just after: a child that did not get it
     * leaves at once, and another is tried. */
    (void)fflush(stdout);
    int status = 0;
    for (int tries = 0; tries < 100; ++tries) {
        if (give_next(tid) != 0) {
            return 2;
        }
        const pid_t child = fork();
        if (child == 0) {
            if (getpid() != tid) {
                _exit(4);
            }
            const long got = syscall(377, 1, race_area);
            printf("the new process: status=%ld first=%#" PRIx64 "\n", got, race_area[0]);
            (void)fflush(stdout);
            _exit(0);
        }
        if (child < 0 || waitpid(child, &status, 0) != child) {
            return 2;
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 4) {
            break;
        }
        pause_ms(1);
    }
    printf("the first process's global: %#" PRIx64 "\n", race_area[0]);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
}

/* A fresh page of this process, in *page, whose first touch waits until the
 * returned userfaultfd (opened with flags besides O_CLOEXEC) fills it in;
 * -1 where userfaultfd is not allowed. */
static int page_filled_on_demand(int flags, char **page)
{
    const long size = sysconf(_SC_PAGESIZE);
    const int handler = (int)syscall(SYS_userfaultfd, O_CLOEXEC | flags);
    struct uffdio_api api = {UFFD_API, 0, 0};
    /* cppcheck-suppress invalidFunctionArg ; an anonymous mapping takes -1 for its file */
    *page = mmap(NULL, (size_t)size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    struct uffdio_register region = {{(uintptr_t)*page, (uint64_t)size}, UFFDIO_REGISTER_MODE_MISSING, 0};
    if (handler < 0 || ioctl(handler, UFFDIO_API, &api) != 0 || *page == MAP_FAILED ||
        ioctl(handler, UFFDIO_REGISTER, &region) != 0) {
        return -1;
    }
    return handler;
}

/* Waits up to timeout_ms (-1: for ever) for the handler's next page fault:
 * whether one came. */
static int next_fault(int handler, int timeout_ms)
{
    struct pollfd watched = {handler, POLLIN, 0};
    struct uffd_msg message;
    return poll(&watched, 1, timeout_ms) == 1 && read(handler, &message, sizeof message) == (ssize_t)sizeof message &&
           message.event == UFFD_EVENT_PAGEFAULT;
}

/* The slow page: its fault is resolved once the other calls are done, or
 * after ten seconds where they are held up behind it. Waiting for them,
 * not for a fixed time, keeps a loaded machine from failing the test. */
static int fault_handler;
static char *slow_page;
static atomic_int fault_seen;
static atomic_int others_done;
static atomic_int filled_in;

/* Without a fault in 30 seconds the page is filled in all the same, so
 * that a launcher that never touches it fails the test rather than hangs
 * it when the page is read at the end. */
static void *resolve_slowly(void *unused)
{
    (void)unused;
    if (next_fault(fault_handler, 30000)) {
        atomic_store(&fault_seen, 1);
        for (int k = 0; k < 2000 && !atomic_load(&others_done); ++k) {
            pause_ms(5);
        }
    }
    atomic_store(&filled_in, 1);
    const long page = sysconf(_SC_PAGESIZE);
    struct uffdio_zeropage zero = {{(uintptr_t)slow_page, (uint64_t)page}, 0, 0};
    (void)ioctl(fault_handler, UFFDIO_ZEROPAGE, &zero);
    return NULL;
}

static long slow_status;

static void *call_into_slow_page(void *unused)
{
    (void)unused;
    slow_status = syscall(377, 1, slow_page);
    return NULL;
}

static int slow_area(void)
{
    fault_handler = page_filled_on_demand(O_NONBLOCK, &slow_page);
    if (fault_handler < 0) {
        printf("no userfaultfd here\n");
        return 0;
    }
    pthread_t handler;
    pthread_t slow;
    if (pthread_create(&handler, NULL, resolve_slowly, NULL) != 0 ||
        pthread_create(&slow, NULL, call_into_slow_page, NULL) != 0) {
        return 2;
    }
    for (int k = 0; k < 6000 && !atomic_load(&fault_seen); ++k) {
        pause_ms(5);
    }
    int answered = 0;
    for (int k = 0; k < 100; ++k) {
        uint64_t area[11] = {0};
        answered += syscall(377, 2, area) == 0 && area[0] == 1;
    }
    const int before = !atomic_load(&filled_in);
    atomic_store(&others_done, 1);
    (void)pthread_join(slow, NULL);
    (void)pthread_join(handler, NULL);
    printf("fault seen=%d; %d of 100 other calls answered %s the slow page was filled in; the slow call: status=%ld "
           "first=%#" PRIx64 "\n",
           atomic_load(&fault_seen), answered, before ? "before" : "after", slow_status, *(uint64_t *)slow_page);
    return 0;
}

static char *held_page;

static void *call_into_held_page(void *unused)
{
    (void)unused;
    (void)syscall(377, 1, held_page);
    return NULL;
}

static void *plain_call(void *done)
{
    uint64_t area[11] = {0};
    const long status = syscall(377, 2, area);
    atomic_store((atomic_int *)done, status == 0 && area[0] == 1 ? 1 : 2);
    return NULL;
}

static int held_areas(long count)
{
    const int handler = page_filled_on_demand(O_NONBLOCK, &held_page);
    if (handler < 0) {
        printf("no userfaultfd here\n");
        return 0;
    }
    for (long k = 0; k < count; ++k) {
        pthread_t caller;
        if (pthread_create(&caller, NULL, call_into_held_page, NULL) != 0) {
            return 2;
        }
        (void)pthread_detach(caller);
    }
    /* Each answer stuck on the page reads it, which faults, and waits. */
    long held = 0;
    while (held < count && next_fault(handler, 10000)) {
        ++held;
    }
    static atomic_int done;
    pthread_t other;
    if (pthread_create(&other, NULL, plain_call, &done) != 0) {
        return 2;
    }
    for (int k = 0; k < 2000 && atomic_load(&done) == 0; ++k) {
        pause_ms(5);
    }
    printf("held %ld; the next call %s\n", held, atomic_load(&done) == 1 ? "answered" : "unanswered");
    (void)fflush(stdout);
    /* The held calls end with the process. */
    _exit(0);
}

/* Waits until the process is stopped (state T), at most ten seconds:
 * whether it is. */
static int stopped_within_ten_seconds(pid_t pid)
{
    char path[64];
    (void)snprintf(path, sizeof path, "/proc/%ld/stat", (long)pid);
    for (int k = 0; k < 2000; ++k) {
        char text[512] = "";
        const int file = open(path, O_RDONLY | O_CLOEXEC);
        const ssize_t length = file < 0 ? -1 : read(file, text, sizeof text - 1);
        (void)close(file);
        const char *end = length > 0 ? strrchr(text, ')') : NULL;
        if (end != NULL && end[1] == ' ' && end[2] == 'T') {
            return 1;
        }
        pause_ms(5);
    }
    return 0;
}

/* The child of the process named schedinfo-keeper, from the process's
 * list of its main thread's children (Linux 3.5, CONFIG_PROC_CHILDREN): its
 * process id; 0 for none yet; -1 where the list cannot be read. */
static pid_t keeper_of(pid_t launcher)
{
    char path[96];
    (void)snprintf(path, sizeof path, "/proc/%ld/task/%ld/children", (long)launcher, (long)launcher);
    char text[512] = "";
    const int file = open(path, O_RDONLY | O_CLOEXEC);
    if (file < 0) {
        return errno == ENOENT ? 0 : -1;
    }
    const ssize_t length = read(file, text, sizeof text - 1);
    (void)close(file);
    for (char *at = text, *end = NULL; length > 0; at = end) {
        const long child = strtol(at, &end, 10);
        if (end == at) {
            break;
        }
        char name[64];
        (void)snprintf(path, sizeof path, "/proc/%ld/comm", child);
        const int comm = open(path, O_RDONLY | O_CLOEXEC);
        const ssize_t got = comm < 0 ? -1 : read(comm, name, sizeof name - 1);
        (void)close(comm);
        if (got > 0 && strncmp(name, "schedinfo-keepe", 15) == 0) {
            return (pid_t)child;
        }
    }
    return 0;
}

/* Reaps every descendant, which comes to this subreaper in the end, within
 * ten seconds: whether all are gone; the launcher's status in *status. */
static int all_end_within_ten_seconds(pid_t launcher, int *status)
{
    for (int k = 0; k < 10000; ++k) {
        int changed = 0;
        const pid_t pid = waitpid(-1, &changed, WNOHANG);
        if (pid < 0 && errno == ECHILD) {
            return 1;
        }
        if (pid == launcher) {
            *status = changed;
        }
        if (pid <= 0) {
            pause_ms(1);
        }
    }
    return 0;
}

/* Whether this process can find the keepers of the launchers it starts: it
 * must be their subreaper (so a run's processes stay its own to wait for) and
 * the kernel must list a process's children. */
static int can_find_keepers(void)
{
    return prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0 && keeper_of(getpid()) >= 0;
}

/* The launcher line ARGV started again, its standard output thrown away. */
static pid_t start_unheard(char *argv[])
{
    const pid_t launcher = fork();
    if (launcher == 0) {
        const int nothing = open("/dev/null", O_WRONLY | O_CLOEXEC);
        (void)dup2(nothing, STDOUT_FILENO);
        execv(argv[0], argv);
        _exit(127);
    }
    return launcher;
}

static int keeper_stopped(char *argv[])
{
    if (!can_find_keepers()) {
        printf("no list of children here\n");
        return 0;
    }
    for (int round = 0; round < 24; ++round) {
        const long delay_us = (long)(round % 6) * 500;
        const pid_t launcher = start_unheard(argv);
        pid_t keeper = 0;
        for (int k = 0; k < 2000000 && keeper == 0 && waitpid(launcher, NULL, WNOHANG) == 0; ++k) {
            keeper = keeper_of(launcher);
        }
        if (keeper > 0) {
            const struct timespec delay = {0, delay_us * 1000};
            (void)nanosleep(&delay, NULL);
            (void)kill(keeper, SIGSTOP);
        }
        int status = 0;
        if (!all_end_within_ten_seconds(launcher, &status)) {
            printf("round %d, stopped after %ld us: the run did not end\n", round, delay_us);
            (void)kill(launcher, SIGKILL);
            if (keeper > 0) {
                (void)kill(keeper, SIGKILL);
            }
            (void)all_end_within_ten_seconds(launcher, &status);
            return 0;
        }
        if (keeper > 0 && (!WIFEXITED(status) || WEXITSTATUS(status) != 0)) {
            printf("round %d, stopped after %ld us: status %#x\n", round, delay_us, status);
            return 0;
        }
    }
    printf("every run ended\n");
    return 0;
}

/* The first child of any thread of the process: 0 for none yet. */
static pid_t first_child_of(pid_t pid)
{
    char path[64];
    (void)snprintf(path, sizeof path, "/proc/%ld/task", (long)pid);
    DIR *tasks = opendir(path);
    pid_t found = 0;
    struct dirent *entry = NULL;
    /* cppcheck-suppress readdirCalled ; one thread reads this folder, and readdir_r is deprecated */
    while (found == 0 && tasks != NULL && (entry = readdir(tasks)) != NULL) {
        char children[sizeof path + sizeof entry->d_name + 16];
        (void)snprintf(children, sizeof children, "%s/%s/children", path, entry->d_name);
        char text[64] = "";
        const int file = open(children, O_RDONLY | O_CLOEXEC);
        const ssize_t length = file < 0 ? -1 : read(file, text, sizeof text - 1);
        (void)close(file);
        found = length > 0 ? (pid_t)strtol(text, NULL, 10) : 0;
    }
    if (tasks != NULL) {
        (void)closedir(tasks);
    }
    return found;
}

static int keeper_killed_at_end(char *argv[])
{
    if (!can_find_keepers()) {
        printf("no list of children here\n");
        return 0;
    }
    for (int round = 0; round < 150; ++round) {
        const long delay_us = (long)(round % 7) * 10;
        const pid_t launcher = start_unheard(argv);
        pid_t keeper = 0;
        pid_t program = 0;
        for (int k = 0; k < 2000000 && program == 0 && waitpid(launcher, NULL, WNOHANG) == 0; ++k) {
            keeper = keeper == 0 ? keeper_of(launcher) : keeper;
            program = keeper > 0 ? first_child_of(keeper) : 0;
        }
        const int ended = program > 0 ? (int)syscall(SYS_pidfd_open, program, 0) : -1;
        if (ended >= 0) {
            struct pollfd gone = {ended, POLLIN, 0};
            (void)poll(&gone, 1, 10000);
            struct timespec start;
            (void)clock_gettime(CLOCK_MONOTONIC, &start);
            for (struct timespec now = start;
                 (now.tv_sec - start.tv_sec) * 1000000L + (now.tv_nsec - start.tv_nsec) / 1000 < delay_us;) {
                (void)clock_gettime(CLOCK_MONOTONIC, &now);
            }
            (void)kill(keeper, SIGKILL);
            (void)close(ended);
        }
        int status = 0;
        if (!all_end_within_ten_seconds(launcher, &status)) {
            printf("round %d, killed %ld us after the program's end: the launcher did not end\n", round, delay_us);
            (void)kill(launcher, SIGKILL);
            (void)all_end_within_ten_seconds(launcher, &status);
            return 0;
        }
        if (ended >= 0 && (!WIFEXITED(status) || WEXITSTATUS(status) != 0)) {
            printf("round %d, killed %ld us after the program's end: status %#x\n", round, delay_us, status);
            return 0;
        }
    }
    printf("every run ended as its program\n");
    return 0;
}

static int stranger_at_launcher(char *launcher, char *caller)
{
    int out[2];
    if (getpid() != 1 || pipe2(out, O_CLOEXEC) != 0) {
        return 2;
    }
    const pid_t run = fork();
    if (run == 0) {
        (void)dup2(out[1], STDOUT_FILENO);
        execl(launcher, launcher, "--reply", "1 2 3 4 5", "--", caller, "sleeper", (char *)NULL);
        _exit(127);
    }
    (void)close(out[1]);
    char line[64] = "";
    const ssize_t got = read(out[0], line, sizeof line - 1);
    const long sleeper = got > 4 && strncmp(line, "pid=", 4) == 0 ? strtol(line + 4, NULL, 10) : 0;
    const pid_t keeper = sleeper > 0 ? (pid_t)parent_of(sleeper) : 0;
    int status = 0;
    if (keeper <= 1 || kill(run, SIGSTOP) != 0 || waitpid(run, &status, WUNTRACED) != run ||
        kill(keeper, SIGSTOP) != 0 || !stopped_within_ten_seconds(keeper) || kill(run, SIGKILL) != 0 ||
        waitpid(run, &status, 0) != run || give_next(run) != 0) {
        printf("cannot set the stage\n");
        return 2;
    }
    const pid_t stranger = fork();
    if (stranger == 0) {
        if (getpid() != run) {
            _exit(3);
        }
        (void)raise(SIGSTOP);
        /* cppcheck-suppress unreachableCode ; raise(SIGSTOP) returns once the process is continued */
        for (;;) {
            pause();
        }
    }
    if (stranger != run || waitpid(stranger, &status, WUNTRACED) != stranger || !WIFSTOPPED(status)) {
        printf("the id went to another\n");
        return 2;
    }
    /* The keeper, now this process's child, sees its launcher gone, ends
     * the sleeper, and ends. */
    (void)kill(keeper, SIGCONT);
    while (waitpid(keeper, &status, 0) < 0 && errno == EINTR) {
    }
    const int continued = waitpid(stranger, &status, WCONTINUED | WNOHANG) == stranger && WIFCONTINUED(status);
    printf("stranger %s\n", continued ? "continued" : "left alone");
    (void)kill(stranger, SIGKILL);
    while (wait(NULL) > 0 || errno == EINTR) {
    }
    return 0;
}

static int stuck_area(void)
{
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        return 2;
    }
    const pid_t leftover = fork();
    if (leftover == 0) {
        const int nothing = open("/dev/null", O_RDWR);
        (void)dup2(nothing, STDOUT_FILENO);
        (void)dup2(nothing, STDERR_FILENO);
        char *never_filled = NULL;
        const int handler = page_filled_on_demand(0, &never_filled);
        if (handler < 0 || write(report[1], &handler, sizeof handler) != (ssize_t)sizeof handler) {
            _exit(2); /* the pipe's end tells the parent */
        }
        (void)syscall(377, 1, never_filled);
        _exit(0);
    }
    (void)close(report[1]);
    if (leftover < 0) {
        return 2;
    }
    int handler = -1;
    if (read(report[0], &handler, sizeof handler) != (ssize_t)sizeof handler) {
        (void)waitpid(leftover, NULL, 0);
        printf("no userfaultfd here\n");
        return 0;
    }
    /* The answer is stuck once the launcher, whose write into the area
     * does not go through, reads the area to have it filled in: that read
     * faults, and waits. The fault is seen through a copy of the leftover's
     * handler. */
    const int process = (int)syscall(SYS_pidfd_open, leftover, 0);
    const int watched = process < 0 ? -1 : (int)syscall(SYS_pidfd_getfd, process, handler, 0);
    if (watched < 0) {
        printf("leftover=%ld taken=0 (%s)\n", (long)leftover, strerrorname_np(errno));
    } else {
        printf("leftover=%ld taken=%d\n", (long)leftover, next_fault(watched, 10000));
    }
    return 3;
}

/* Writes text into DIR/result, whole, as it appears: 0, or 2. */
static int write_result(const char *dir, const char *text)
{
    char path[4096];
    (void)snprintf(path, sizeof path, "%s/result.part", dir);
    const size_t length = strlen(text);
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, text, length) != (ssize_t)length || close(fd) != 0) {
        return 2;
    }
    char done[4096];
    (void)snprintf(done, sizeof done, "%s/result", dir);
    return rename(path, done) == 0 ? 0 : 2;
}

static int late_call(const char *dir)
{
    wait_for_file(dir, "go");
    uint64_t area[11] = {0};
    errno = 0;
    const long status = syscall(377, 1, area);
    char text[128];
    (void)snprintf(text, sizeof text, "status=%ld errno=%d first=%#" PRIx64 "\n", status, status == -1 ? errno : 0,
                   area[0]);
    return write_result(dir, text);
}

/* The process, other than this one, that holds a listener and has token in
 * its command line; 0 for none. */
static pid_t listener_holder(const char *token)
{
    DIR *proc = opendir("/proc");
    pid_t found = 0;
    struct dirent *entry = NULL;
    /* cppcheck-suppress readdirCalled ; one thread reads this folder, and readdir_r is deprecated */
    while (found == 0 && proc != NULL && (entry = readdir(proc)) != NULL) {
        const long pid = strtol(entry->d_name, NULL, 10);
        if (pid > 0 && pid != (long)getpid() && holds_listener(entry->d_name) && command_holds(entry->d_name, token)) {
            found = (pid_t)pid;
        }
    }
    if (proc != NULL) {
        (void)closedir(proc);
    }
    return found;
}

static int call_after_keeper(const char *dir)
{
    wait_for_file(dir, "go");
    const pid_t keeper = listener_holder(dir);
    if (keeper == 0 || kill(keeper, SIGKILL) != 0) {
        return write_result(dir, "no keeper\n");
    }
    char number[32];
    (void)snprintf(number, sizeof number, "%ld", (long)keeper);
    for (int k = 0; k < 3000 && holds_listener(number); ++k) {
        pause_ms(1);
    }
    uint64_t area[11] = {0};
    const long status = syscall(377, 1, area);
    const char *call_error = status == -1 ? strerrorname_np(errno) : "-";
    /* The exec in a child, which reports how it failed, or that it ran. */
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        return 2;
    }
    const pid_t child = fork();
    if (child == 0) {
        execl("/bin/true", "true", (char *)NULL);
        const int error = errno;
        (void)write(report[1], &error, sizeof error);
        _exit(2);
    }
    (void)close(report[1]);
    int error = 0;
    const int failed = child > 0 && read(report[0], &error, sizeof error) == (ssize_t)sizeof error;
    (void)waitpid(child, NULL, 0);
    char text[128];
    (void)snprintf(text, sizeof text, "call: status=%ld errno=%s; exec: %s\n", status, call_error,
                   failed ? strerrorname_np(error) : "ran");
    return write_result(dir, text);
}

static int reap_all(void)
{
    const pid_t child = fork();
    if (child == 0) {
        _exit(0);
    }
    int reaped = 0;
    while (wait(NULL) > 0) {
        ++reaped;
    }
    printf("reaped %d, then %s\n", reaped, errno == ECHILD ? "no child left" : "an error");
    return 0;
}

/* Where the exec case asks for its replies: the same address in both images. */
#define KEPT_MEMORY_AREA ((void *)0x6f0000000000)

/* The page at KEPT_MEMORY_AREA with the given protection, or NULL. */
static uint64_t *map_kept_area(int protection)
{
    return map_exactly(KEPT_MEMORY_AREA, protection, MAP_ANONYMOUS, -1);
}

/* The keeper lives until no other process holds the writing end of this
 * pipe, which the exec hands on: the new image kills it once answered, and
 * an image that never comes lets it go. A fixed time could run out before a
 * slow exec, and the test would then pass without testing anything. */
static int keeper_pipe[2];

static int keeper_of_memory(void *unused)
{
    (void)unused;
    char nothing;
    (void)close(keeper_pipe[1]);
    (void)read(keeper_pipe[0], &nothing, 1);
    return 0;
}

/* How the exec case runs this program again: by execve, by execveat of an
 * open descriptor (AT_EMPTY_PATH), or by the i386 table's execve, from
 * this 64-bit process; and the keeper's id, and an argument that a
 * userfaultfd may hold up the exec on (or NULL). */
static const char *exec_method = "execve";
static char keeper_text[24];
static const char *held_argument;

/* Runs this program again, in mode exec-keeps-memory-after; returns only
 * when it cannot. */
static void *run_after_exec(void *unused)
{
    (void)unused;
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) {
        _exit(2);
    }
    self[length] = '\0';
    char mode[] = "exec-keeps-memory-after";
    char *argv[] = {self, mode, keeper_text, (char *)held_argument, NULL};
    if (strcmp(exec_method, "execveat") == 0) {
        const int program = open(self, O_RDONLY | O_CLOEXEC);
        (void)syscall(SYS_execveat, program, "", argv, environ, AT_EMPTY_PATH);
    } else if (strcmp(exec_method, "i386") == 0) {
        /* Its pointers are 32 bits wide: the arguments go below 4 GiB. */
        /* cppcheck-suppress invalidFunctionArg ; an anonymous mapping takes -1 for its file */
        char *low = mmap(NULL, 1 << 16, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
        if (low == MAP_FAILED) {
            _exit(2);
        }
        uint32_t *pointers = (uint32_t *)(void *)low;
        char *text = low + 256;
        for (int k = 0; k < 3; ++k) {
            pointers[k] = (uint32_t)(uintptr_t)text;
            text = stpcpy(text, argv[k]) + 1;
        }
        pointers[3] = 0;  /* the end of the arguments, and the environment, empty */
        long result = 11; /* execve */
        __asm__ volatile("int $0x80"
                         : "+a"(result)
                         : "b"(pointers[0]), "c"((uint32_t)(uintptr_t)pointers), "d"((uint32_t)(uintptr_t)&pointers[3])
                         : "memory");
    } else {
        execv(self, argv);
    }
    _exit(2);
}

/* Fills in the held argument's page once the first thread has had three
 * more replies since the exec began to copy it. */
static atomic_long replies_since;
static int held_page_handler;

static void *fill_in_late(void *unused)
{
    (void)unused;
    if (!next_fault(held_page_handler, -1)) {
        _exit(2);
    }
    const long seen = replies_since;
    while (replies_since < seen + 3) {
        (void)sched_yield();
    }
    static char page[4096] = "held";
    struct uffdio_copy copy = {(uintptr_t)held_argument, (uintptr_t)page, 4096, 0, 0};
    (void)ioctl(held_page_handler, UFFDIO_COPY, &copy);
    return NULL;
}

/* An argument on a page that a userfaultfd fills in late; false where
 * there is none. */
static int hold_exec(void)
{
    char *page = NULL;
    held_page_handler = page_filled_on_demand(0, &page);
    pthread_t handler;
    if (held_page_handler < 0 || pthread_create(&handler, NULL, fill_in_late, NULL) != 0) {
        return 0;
    }
    held_argument = page;
    return 1;
}

/* Two replies into a writable area (the launcher keeps what it opened for
 * a thread that calls again), then this program again by exec, while a
 * process that shares the old memory keeps it alive; the new image asks
 * for a reply into a read-only area at the same address. The exec is this
 * thread's (by method), or another's, which may be held up until this
 * thread has had three more replies: begun, and still to take this
 * thread's id. */
/* Whether a 64-bit process may enter the kernel through the i386 table
 * (int $0x80): some virtual machines have no such gate, and kill a process
 * that tries with SIGSEGV. A child tries, with getpid. */
static int has_i386_gate(void)
{
    const pid_t child = fork();
    if (child == 0) {
        long result = 20; /* getpid */
        __asm__ volatile("int $0x80" : "+a"(result) : : "r8", "r9", "r10", "r11", "memory");
        _exit(result > 0 ? 0 : 1);
    }
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

static int exec_keeps_memory(const char *method, int from_another_thread, int held)
{
    if (strcmp(method, "i386") == 0 && !has_i386_gate()) {
        printf("no 32-bit system-call gate here\n");
        return 0;
    }
    uint64_t *area = map_kept_area(PROT_READ | PROT_WRITE);
    if (area == NULL) {
        return 2;
    }
    long status = syscall(377, 1, area);
    if (status == 0) {
        status = syscall(377, 1, area);
    }
    printf("before exec: status=%ld first=%#" PRIx64 "\n", status, area[0]);
    (void)fflush(stdout);
    static char keeper_stack[1 << 16];
    if (pipe(keeper_pipe) != 0) {
        return 2;
    }
    const pid_t keeper = clone(keeper_of_memory, keeper_stack + sizeof keeper_stack, CLONE_VM | SIGCHLD, NULL);
    if (keeper < 0) {
        return 2;
    }
    (void)snprintf(keeper_text, sizeof keeper_text, "%ld", (long)keeper);
    exec_method = method;
    if (held && !hold_exec()) {
        printf("no userfaultfd here\n");
        return 0;
    }
    pthread_t thread;
    if (from_another_thread && pthread_create(&thread, NULL, run_after_exec, NULL) == 0) {
        /* The other thread's exec ends this one. */
        for (;;) {
            if (syscall(377, 1, area) == 0) {
                ++replies_since;
            }
        }
    }
    run_after_exec(NULL);
    return 2;
}

static int exec_keeps_memory_after(pid_t keeper)
{
    const uint64_t *area = map_kept_area(PROT_READ);
    if (area == NULL) {
        return 2;
    }
    const long status = syscall(377, 1, area);
    printf("after exec, read-only: status=%ld errno=%s first=%#" PRIx64 "\n", status,
           status == -1 ? strerrorname_np(errno) : "-", area[0]);
    /* Only a keeper alive until now kept the old memory through the exec. */
    int ended = 0;
    (void)kill(keeper, SIGKILL);
    if (waitpid(keeper, &ended, 0) != keeper || !WIFSIGNALED(ended) || WTERMSIG(ended) != SIGKILL) {
        printf("the keeper was gone before the reply\n");
    }
    return 0;
}

static void say_call(const char *who, uint64_t *area)
{
    const long status = syscall(377, 1, area);
    printf("%s: status=%ld errno=%s\n", who, status, status == -1 ? strerrorname_np(errno) : "-");
}

static void *call_from_another_thread(void *unused)
{
    (void)unused;
    uint64_t area[11] = {0};
    say_call("another thread", area);
    return NULL;
}

/* Two calls, then no longer dumpable: a third call from this thread, and
 * one from a thread started since. */
static int undumpable(void)
{
    uint64_t area[11] = {0};
    say_call("first", area);
    say_call("second", area);
    if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
        return 2;
    }
    say_call("undumpable, the same thread", area);
    pthread_t thread;
    if (pthread_create(&thread, NULL, call_from_another_thread, NULL) != 0 || pthread_join(thread, NULL) != 0) {
        return 2;
    }
    return 0;
}

static void ignore_tick(int signal_number)
{
    (void)signal_number;
}

/* Execs of a program that is not there while a timer interrupts them every
 * 20 microseconds, with a handler that does not ask for them to be made
 * again: whether any failed with EINTR instead of ENOENT. */
static int exec_storm(long tries)
{
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = ignore_tick;
    sigemptyset(&action.sa_mask);
    const struct itimerval every_20_us = {{0, 20}, {0, 20}};
    if (tries < 1 || sigaction(SIGALRM, &action, NULL) != 0 || setitimer(ITIMER_REAL, &every_20_us, NULL) != 0) {
        return 2;
    }
    long interrupted = 0;
    long other = 0;
    for (long k = 0; k < tries; ++k) {
        execl("/nonexistent/program", "program", (char *)NULL);
        interrupted += errno == EINTR;
        other += errno != EINTR && errno != ENOENT;
    }
    const struct itimerval stop = {{0, 0}, {0, 0}};
    (void)setitimer(ITIMER_REAL, &stop, NULL);
    printf("exec interrupted: %s; other errors: %ld\n", interrupted > 0 ? "yes" : "no", other);
    return 0;
}

int launcher_mode(int argc, char *argv[])
{
    if (argc == 3 && strcmp(argv[1], "exec-storm") == 0) {
        return exec_storm(strtol(argv[2], NULL, 10));
    }
    if (argc == 2 && strcmp(argv[1], "undumpable") == 0) {
        return undumpable();
    }
    if (argc == 4 && strcmp(argv[1], "stranger-at-launcher") == 0) {
        return stranger_at_launcher(argv[2], argv[3]);
    }
    if (argc == 3 && strcmp(argv[1], "held-areas") == 0) {
        return held_areas(strtol(argv[2], NULL, 10));
    }
    if (argc == 2 && strcmp(argv[1], "stuck-area") == 0) {
        return stuck_area();
    }
    if (argc == 3 && strcmp(argv[1], "exec-keeps-memory") == 0) {
        return exec_keeps_memory(argv[2], 0, 0);
    }
    if (argc == 2 && strcmp(argv[1], "thread-exec-keeps-memory") == 0) {
        return exec_keeps_memory("execve", 1, 0);
    }
    if (argc == 2 && strcmp(argv[1], "held-exec-keeps-memory") == 0) {
        return exec_keeps_memory("execve", 1, 1);
    }
    if (argc == 2 && strcmp(argv[1], "tid-reuse") == 0) {
        return tid_reuse();
    }
    if ((argc == 3 || argc == 4) && strcmp(argv[1], "exec-keeps-memory-after") == 0) {
        return exec_keeps_memory_after((pid_t)strtol(argv[2], NULL, 10));
    }
    if (argc == 2 && strcmp(argv[1], "ancestry") == 0) {
        return ancestry();
    }
    if ((argc == 2 || argc == 3) && strcmp(argv[1], "parent-fds") == 0) {
        return parent_fds(argc == 3 ? argv[2] : NULL);
    }
    if (argc == 3 && strcmp(argv[1], "exec-race") == 0) {
        return exec_race(argv[2]);
    }
    if (argc == 3 && strcmp(argv[1], "exec-race-after") == 0) {
        return exec_race_after(argv[2]);
    }
    if (argc == 3 && strcmp(argv[1], "pid-reuse") == 0) {
        return pid_reuse(argv[2]);
    }
    if (argc == 2 && strcmp(argv[1], "slow-area") == 0) {
        return slow_area();
    }
    if (argc == 3 && strcmp(argv[1], "late-call") == 0) {
        return late_call(argv[2]);
    }
    if (argc == 3 && strcmp(argv[1], "call-after-keeper") == 0) {
        return call_after_keeper(argv[2]);
    }
    if (argc >= 3 && strcmp(argv[1], "keeper-killed-at-end") == 0) {
        return keeper_killed_at_end(argv + 2);
    }
    if (argc >= 3 && strcmp(argv[1], "keeper-stopped") == 0) {
        return keeper_stopped(argv + 2);
    }
    if (argc == 2 && strcmp(argv[1], "sleeper") == 0) {
        printf("pid=%ld\n", (long)getpid());
        (void)fflush(stdout);
        const struct timespec minute = {60, 0};
        (void)nanosleep(&minute, NULL);
        return 0;
    }
    if (argc == 2 && strcmp(argv[1], "reap-all") == 0) {
        return reap_all();
    }
    if (argc >= 3 && strcmp(argv[1], "subreaper") == 0) {
        if (prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
            return 2;
        }
        execv(argv[2], argv + 2);
        return 127;
    }
    if (argc >= 4 && strcmp(argv[1], "limit-fsize") == 0) {
        const rlim_t bytes = (rlim_t)strtoull(argv[2], NULL, 10);
        const struct rlimit limit = {bytes, bytes};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
            return 2;
        }
        execv(argv[3], argv + 3);
        return 127;
    }
    return -1;
}
