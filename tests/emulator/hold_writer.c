/* Holds the process that answers a program's calls 377 just before it
 * writes a reply, for as long as a test needs to make the caller go away:
 *
 *   hold_writer TOKEN DIR RELEASE
 *
 * The writer is the process holding a seccomp listener whose command line
 * holds TOKEN (the launcher, or anything it forked), once the program runs
 * (DIR/started exists): before, the program's own process, which makes the
 * listener, holds it too, with the launcher's command line. hold_writer traces
 * every thread of it, and stops the first that enters a system call that
 * writes into another process's memory (pwrite and its kin on /proc/PID/mem,
 * process_vm_writev). It creates DIR/attached once it traces them, DIR/held
 * once it holds one, lets it go when DIR/RELEASE exists, and creates
 * DIR/written when that call has returned; then it leaves, and the tracing
 * with it. Every other thread runs on meanwhile. Exit status 0, 3 when
 * something did not come within half a minute, or 4 when the writer may not
 * be traced here (under Yama, by a process without the privilege). */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "process_files.h"

enum { most_threads = 256 };

static int writes_into_another(long number)
{
    return number == SYS_pwrite64 || number == SYS_pwritev || number == SYS_pwritev2 || number == SYS_process_vm_writev;
}

static int exists(const char *dir, const char *name)
{
    char path[4096];
    (void)snprintf(path, sizeof path, "%s/%s", dir, name);
    return access(path, F_OK) == 0;
}

static double now(void)
{
    struct timespec t;
    (void)clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* The writer's process id, once there is exactly one; 0 otherwise. */
static pid_t find_writer(const char *token)
{
    DIR *proc = opendir("/proc");
    pid_t found = 0;
    int count = 0;
    /* cppcheck-suppress readdirCalled ; one thread reads this folder, and readdir_r is deprecated */
    for (struct dirent *entry = proc != NULL ? readdir(proc) : NULL; entry != NULL; entry = readdir(proc)) {
        const long pid = strtol(entry->d_name, NULL, 10);
        if (pid <= 0 || pid == (long)getpid()) {
            continue;
        }
        if (command_holds(entry->d_name, token) && holds_listener(entry->d_name)) {
            found = (pid_t)pid;
            ++count;
        }
    }
    if (proc != NULL) {
        (void)closedir(proc);
    }
    return count == 1 ? found : 0;
}

static pid_t traced[most_threads];
static int traced_count;

static int is_traced(pid_t tid)
{
    for (int k = 0; k < traced_count; ++k) {
        if (traced[k] == tid) {
            return 1;
        }
    }
    return 0;
}

/* Traces every thread of pid, the ones started meanwhile included: 0, -1
 * when its threads cannot be listed, or the error that refused tracing all
 * of them. */
static int trace_all(pid_t pid)
{
    int refused = 0;
    for (int added = 1; added;) {
        added = 0;
        char path[64];
        (void)snprintf(path, sizeof path, "/proc/%ld/task", (long)pid);
        DIR *tasks = opendir(path);
        if (tasks == NULL) {
            return -1;
        }
        /* cppcheck-suppress readdirCalled ; one thread reads this folder, and readdir_r is deprecated */
        for (struct dirent *entry = readdir(tasks); entry != NULL; entry = readdir(tasks)) {
            const pid_t tid = (pid_t)strtol(entry->d_name, NULL, 10);
            if (tid <= 0 || is_traced(tid) || traced_count == most_threads) {
                continue;
            }
            /* NOLINTNEXTLINE(performance-no-int-to-ptr): ptrace takes its options as its data word */
            if (ptrace(PTRACE_SEIZE, tid, NULL, (void *)(PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACECLONE)) == 0 &&
                ptrace(PTRACE_INTERRUPT, tid, NULL, NULL) == 0) {
                traced[traced_count++] = tid;
                added = 1;
            } else {
                refused = errno;
            }
        }
        (void)closedir(tasks);
    }
    return traced_count > 0 ? 0 : refused;
}

int main(int argc, char *argv[])
{
    if (argc != 4) {
        (void)fprintf(stderr, "usage: hold_writer TOKEN DIR RELEASE\n");
        return 2;
    }
    const char *dir = argv[2];
    const double deadline = now() + 30;
    pid_t writer = 0;
    while ((!exists(dir, "started") || (writer = find_writer(argv[1])) == 0) && now() < deadline) {
        pause_ms(5);
    }
    const int traced_all = writer != 0 ? trace_all(writer) : -1;
    if (traced_all > 0) {
        (void)fprintf(stderr, "hold_writer: may not trace the writer here (%s)\n", strerrorname_np(traced_all));
        return 4;
    }
    if (traced_all != 0) {
        (void)fprintf(stderr, "hold_writer: no writer to hold\n");
        return 3;
    }
    touch(dir, "attached");
    pid_t held = 0;
    int released = 0;
    while (now() < deadline) {
        if (held != 0 && !released && exists(dir, argv[3])) {
            released = 1;
            (void)ptrace(PTRACE_SYSCALL, held, NULL, NULL);
        }
        int status = 0;
        const pid_t tid = waitpid(-1, &status, __WALL | WNOHANG);
        if (tid <= 0) {
            pause_ms(1);
            continue;
        }
        if (!WIFSTOPPED(status)) {
            continue;
        }
        const int stop = WSTOPSIG(status);
        const int event = status >> 16;
        if (event == PTRACE_EVENT_CLONE || event == PTRACE_EVENT_STOP) {
            (void)ptrace(PTRACE_SYSCALL, tid, NULL, NULL);
            continue;
        }
        if (stop != (SIGTRAP | 0x80)) {
            /* NOLINTNEXTLINE(performance-no-int-to-ptr): ptrace takes the signal to deliver as its data word */
            (void)ptrace(PTRACE_SYSCALL, tid, NULL, (void *)(long)stop);
            continue;
        }
        struct __ptrace_syscall_info info;
        memset(&info, 0, sizeof info);
        /* NOLINTNEXTLINE(performance-no-int-to-ptr): ptrace takes the size as its address word */
        (void)ptrace(PTRACE_GET_SYSCALL_INFO, tid, (void *)sizeof info, &info);
        if (held == 0 && info.op == PTRACE_SYSCALL_INFO_ENTRY && writes_into_another((long)info.entry.nr)) {
            held = tid;
            touch(dir, "held");
            continue;
        }
        if (tid == held && released && info.op == PTRACE_SYSCALL_INFO_EXIT) {
            touch(dir, "written");
            return 0;
        }
        (void)ptrace(PTRACE_SYSCALL, tid, NULL, NULL);
    }
    (void)fprintf(stderr, "hold_writer: %s within half a minute\n", held == 0 ? "no write" : "no release");
    return 3;
}
