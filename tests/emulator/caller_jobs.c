/* The caller's modes for what a program meets of signals, job control and
 * exec under the launcher as it would without it. Built into every caller,
 * the static one included.
 *
 *   caller count-senders SIGNAL PID DIR
 *                                catches SIGNAL and counts its copies: those
 *                                sent by PID, those without a sender (past
 *                                the limit on queued signals, the kernel
 *                                keeps a real-time one as one, with none),
 *                                and those from others (a launcher's relayed
 *                                ones come from it); says "ready"; once
 *                                DIR/mark exists and no copy came for 300
 *                                ms, "at the mark: from PID N, without a
 *                                sender K, from others M"; once DIR/done
 *                                exists, and the number it holds of copies
 *                                came after the mark (or ten seconds
 *                                passed), the same line without its prefix
 *                                and "after the mark C"
 *   caller count-signals DIR     catches every signal that can be caught
 *                                (the real-time ones that the C library
 *                                leaves to programs included): says "ready
 *                                pid=PID", then "got N K" as signal N comes
 *                                for the K-th time, and once DIR/done exists,
 *                                "counts:" and N=K for every signal that came
 *   caller fork-exec-storm N     N children, each of which runs /bin/true by
 *                                exec under a timer's signal every 20
 *                                microseconds, caught without SA_RESTART:
 *                                how many execs failed with EINTR
 *   caller read-lines            says "ready", then reads lines from its
 *                                standard input, "got LINE" for each, until
 *                                "end" ("ended") or the input's end or
 *                                failure ("input ended")
 *   caller read-lines-later DIR  says "waiting pid=PID", and once DIR/go
 *                                exists reads lines as read-lines does
 *   caller wait-for-signal SIGNAL PROGRAM ARGS...
 *                                runs PROGRAM as its child, with SIGNAL
 *                                caught, as xinit waits for its server's
 *                                SIGUSR1: whether the signal came before the
 *                                child ended, and the child's status
 *   caller own-group             leads a process group of its own, as
 *                                timeout(1) and interactive shells make
 *                                theirs (setpgid(0, 0), which changes nothing
 *                                for a job's leader), says "ready", and
 *                                waits for a signal to end it
 *   caller signal-parent SIGNAL  sends its parent SIGNAL and ends at once
 *   caller death-signal DIR      asks for SIGUSR1 at its parent's death
 *                                (PR_SET_PDEATHSIG), writes its process id
 *                                into DIR/ready, and once the signal comes
 *                                creates DIR/told and ends (after a minute
 *                                without, it ends with status 3)
 *   caller fault KIND            ends by a fault of its own: segv (a write
 *                                at address 0), abort (abort(3)), fpe (a
 *                                division by zero), ill (an undefined
 *                                instruction), bus (a page past the end of
 *                                its file)
 *   caller job DIR PROGRAM ARGS...
 *                                runs PROGRAM as its child in a process
 *                                group of its own, as a shell with job
 *                                control runs a job (a stop sent to it then
 *                                stops it, where in an orphaned group the
 *                                kernel would drop it), says "job=PID", and
 *                                ends as PROGRAM ends, by its status; it
 *                                reaps PROGRAM only once DIR/done exists (or
 *                                after a minute), so that until then PID
 *                                and its group name PROGRAM and no other
 *   caller wait-status PROGRAM ARGS...
 *                                runs PROGRAM as its child and says how it
 *                                ended: "exited N" or "killed by NAME"
 *   caller from-thread DIR PROGRAM ARGS...
 *                                runs PROGRAM as the child of a thread of
 *                                its own, which ends once DIR/ready exists
 *                                (or after 300 ms), as programs that start
 *                                processes from threads do; says how PROGRAM
 *                                ended, as wait-status does */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "caller_modes.h"
#include "process_files.h"

static atomic_int signal_counts[NSIG];

/* Writes value in decimal at `at`: how many characters. */
static int append_number(char *at, int value)
{
    char digits[12];
    int used = 0;
    do {
        digits[used++] = (char)('0' + value % 10);
        value /= 10;
    } while (value > 0);
    int length = 0;
    while (used > 0) {
        at[length++] = digits[--used];
    }
    return length;
}

/* Counts the signal and says "got N K", with write(2), which a handler may
 * call. */
static void count_signal(int number)
{
    const int count = atomic_fetch_add(&signal_counts[number], 1) + 1;
    char line[32] = "got ";
    int length = 4;
    length += append_number(line + length, number);
    line[length++] = ' ';
    length += append_number(line + length, count);
    line[length++] = '\n';
    (void)!write(STDOUT_FILENO, line, (size_t)length);
}

/* The signals a program may catch: all but SIGKILL and SIGSTOP, and but the
 * real-time signals that the C library keeps below SIGRTMIN. */
static int catchable(int number)
{
    return number != SIGKILL && number != SIGSTOP && (number < 32 || number >= SIGRTMIN);
}

static atomic_int from_sender;
static atomic_int from_none;
static atomic_int from_others;
static pid_t counted_sender;

static void count_sender(int number, siginfo_t *info, void *context)
{
    (void)number;
    (void)context;
    atomic_fetch_add(info->si_pid == counted_sender ? &from_sender : info->si_pid == 0 ? &from_none : &from_others, 1);
}

static int senders_counted(void)
{
    return atomic_load(&from_sender) + atomic_load(&from_none) + atomic_load(&from_others);
}

static void say_senders(const char *prefix)
{
    printf("%sfrom PID %d, without a sender %d, from others %d\n", prefix, atomic_load(&from_sender),
           atomic_load(&from_none), atomic_load(&from_others));
    (void)fflush(stdout);
}

static int count_senders(int number, pid_t sender, const char *dir)
{
    counted_sender = sender;
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_sigaction = count_sender;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    if (sigaction(number, &action, NULL) != 0) {
        return 2;
    }
    printf("ready\n");
    (void)fflush(stdout);
    char mark[4096];
    char done[4096];
    (void)snprintf(mark, sizeof mark, "%s/mark", dir);
    (void)snprintf(done, sizeof done, "%s/done", dir);
    int at_mark = -1;
    for (int k = 0; k < 120000 && access(done, F_OK) != 0; ++k) {
        if (at_mark < 0 && access(mark, F_OK) == 0) {
            for (int quiet = 0; quiet < 300; ++quiet) {
                const int before = senders_counted();
                pause_ms(1);
                quiet = senders_counted() == before ? quiet : 0;
            }
            at_mark = senders_counted();
            say_senders("at the mark: ");
        }
        pause_ms(1);
    }
    char told[32] = "";
    const int file = open(done, O_RDONLY | O_CLOEXEC);
    (void)!read(file, told, sizeof told - 1);
    (void)close(file);
    const int expected = (int)strtol(told, NULL, 10);
    const int from = at_mark < 0 ? 0 : at_mark;
    for (int k = 0; k < 10000 && senders_counted() - from < expected; ++k) {
        pause_ms(1);
    }
    say_senders("");
    if (at_mark >= 0) {
        printf("after the mark %d\n", senders_counted() - at_mark);
    }
    return 0;
}

static int count_signals(const char *dir)
{
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = count_signal;
    action.sa_flags = SA_RESTART;
    sigfillset(&action.sa_mask);
    for (int number = 1; number < NSIG; ++number) {
        if (catchable(number) && sigaction(number, &action, NULL) != 0) {
            printf("cannot catch %d\n", number);
            return 2;
        }
    }
    sigset_t none;
    sigemptyset(&none);
    (void)pthread_sigmask(SIG_SETMASK, &none, NULL);
    printf("ready pid=%ld\n", (long)getpid());
    (void)fflush(stdout);
    char done[4096];
    (void)snprintf(done, sizeof done, "%s/done", dir);
    for (int k = 0; k < 120000 && access(done, F_OK) != 0; ++k) {
        pause_ms(1);
    }
    printf("counts:");
    for (int number = 1; number < NSIG; ++number) {
        if (atomic_load(&signal_counts[number]) != 0) {
            printf(" %d=%d", number, atomic_load(&signal_counts[number]));
        }
    }
    printf("\n");
    return 0;
}

static void tick(int number)
{
    (void)number;
}

/* A child that runs /bin/true under a timer that interrupts it every 20
 * microseconds: a POSIX timer, which exec deletes, with SIGURG, whose
 * default is to be ignored, so that the new program is left alone. Exits
 * with 3 when the exec failed with EINTR, 4 when it failed otherwise. */
static void exec_under_timer(void)
{
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = tick;
    sigemptyset(&action.sa_mask);
    struct sigevent event;
    memset(&event, 0, sizeof event);
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = SIGURG;
    timer_t timer;
    const struct itimerspec every_20_us = {{0, 20000}, {0, 20000}};
    if (sigaction(SIGURG, &action, NULL) != 0 || timer_create(CLOCK_MONOTONIC, &event, &timer) != 0 ||
        timer_settime(timer, 0, &every_20_us, NULL) != 0) {
        _exit(5);
    }
    execl("/bin/true", "true", (char *)NULL);
    _exit(errno == EINTR ? 3 : 4);
}

static int fork_exec_storm(long tries)
{
    long interrupted = 0;
    long other = 0;
    for (long k = 0; k < tries; ++k) {
        const pid_t child = fork();
        if (child == 0) {
            exec_under_timer();
        }
        int status = 0;
        if (child < 0 || waitpid(child, &status, 0) != child) {
            return 2;
        }
        interrupted += WIFEXITED(status) && WEXITSTATUS(status) == 3;
        other += !WIFEXITED(status) || (WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 3);
    }
    printf("fork-and-exec interrupted: %ld of %ld; other failures: %ld\n", interrupted, tries, other);
    return 0;
}

/* Reads lines from standard input, "got LINE" for each, until "end"
 * ("ended") or the input's end or failure ("input ended"). */
static int read_lines_to_the_end(void)
{
    char line[256];
    while (fgets(line, sizeof line, stdin) != NULL) {
        line[strcspn(line, "\n")] = '\0';
        if (strcmp(line, "end") == 0) {
            printf("ended\n");
            return 0;
        }
        printf("got %s\n", line);
        (void)fflush(stdout);
    }
    printf("input ended\n");
    return 0;
}

static int read_lines(void)
{
    printf("ready\n");
    (void)fflush(stdout);
    return read_lines_to_the_end();
}

static int read_lines_later(const char *dir)
{
    printf("waiting pid=%ld\n", (long)getpid());
    (void)fflush(stdout);
    char go[4096];
    (void)snprintf(go, sizeof go, "%s/go", dir);
    for (int k = 0; k < 60000 && access(go, F_OK) != 0; ++k) {
        pause_ms(1);
    }
    return read_lines_to_the_end();
}

/* Runs argv as a child and waits for its end: its wait status in *status;
 * 0, or -1 where it could not be started. */
static int run_child(char *argv[], int *status)
{
    const pid_t child = fork();
    if (child == 0) {
        execv(argv[0], argv);
        _exit(127);
    }
    *status = 0;
    while (child > 0 && waitpid(child, status, 0) < 0 && errno == EINTR) {
    }
    return child > 0 ? 0 : -1;
}

static volatile sig_atomic_t signal_came;

static void note_signal(int number)
{
    (void)number;
    signal_came = 1;
}

static int wait_for_signal(int number, char *argv[])
{
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = note_signal;
    sigemptyset(&action.sa_mask);
    if (sigaction(number, &action, NULL) != 0) {
        return 2;
    }
    int status = 0;
    (void)run_child(argv, &status);
    printf("signal %s; child status %d\n", signal_came ? "came" : "never came",
           WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    return 0;
}

static int own_group(void)
{
    if (setpgid(0, 0) != 0) {
        return 2;
    }
    printf("ready\n");
    (void)fflush(stdout);
    for (;;) {
        pause();
    }
}

static const char *told_file;

static void note_death(int number)
{
    (void)number;
    const int told = open(told_file, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    (void)close(told);
    _exit(0);
}

static int death_signal(const char *dir)
{
    static char told[4096];
    (void)snprintf(told, sizeof told, "%s/told", dir);
    told_file = told;
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = note_death;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGUSR1, &action, NULL) != 0 || prctl(PR_SET_PDEATHSIG, SIGUSR1, 0, 0, 0) != 0) {
        return 2;
    }
    char ready[4096];
    char pid[32];
    (void)snprintf(ready, sizeof ready, "%s/ready.new", dir);
    const int length = snprintf(pid, sizeof pid, "%ld", (long)getpid());
    const int file = open(ready, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (file < 0 || write(file, pid, (size_t)length) != (ssize_t)length || close(file) != 0) {
        return 2;
    }
    char done[4096];
    (void)snprintf(done, sizeof done, "%s/ready", dir);
    if (rename(ready, done) != 0) {
        return 2;
    }
    for (int k = 0; k < 60000; ++k) {
        pause_ms(1);
    }
    return 3;
}

static int fault(const char *kind)
{
    /* Where a fault does not end it, the status says which did not. */
    if (strcmp(kind, "segv") == 0) {
        __asm__ volatile("movb $0, 0" ::: "memory");
    } else if (strcmp(kind, "abort") == 0) {
        abort();
    } else if (strcmp(kind, "fpe") == 0) {
        __asm__ volatile("xorl %%ecx, %%ecx\n\tdivl %%ecx" ::: "eax", "ecx", "edx", "cc");
    } else if (strcmp(kind, "ill") == 0) {
        __asm__ volatile("ud2");
    } else if (strcmp(kind, "bus") == 0) {
        const int file = memfd_create("empty", MFD_CLOEXEC);
        volatile char *page = mmap(NULL, 4096, PROT_READ, MAP_SHARED, file, 0);
        if (page != MAP_FAILED) {
            (void)page[0];
        }
    }
    return 4;
}

/* How a child ended, as wait-status says it. */
static void say_how_it_ended(int status)
{
    const char *name = WIFSIGNALED(status) ? sigabbrev_np(WTERMSIG(status)) : NULL;
    if (WIFSIGNALED(status) && name != NULL) {
        printf("killed by SIG%s\n", name);
    } else if (WIFSIGNALED(status)) {
        printf("killed by signal %d\n", WTERMSIG(status));
    } else {
        printf("exited %d\n", WEXITSTATUS(status));
    }
}

static int wait_status(char *argv[])
{
    int status = 0;
    if (run_child(argv, &status) != 0) {
        return 2;
    }
    say_how_it_ended(status);
    return 0;
}

struct Started {
    const char *dir;
    char **argv;
    pid_t child;
};

static void *start_and_end(void *argument)
{
    struct Started *started = argument;
    started->child = fork();
    if (started->child == 0) {
        execv(started->argv[0], started->argv);
        _exit(127);
    }
    char ready[4096];
    (void)snprintf(ready, sizeof ready, "%s/ready", started->dir);
    for (int k = 0; k < 300 && access(ready, F_OK) != 0; ++k) {
        pause_ms(1);
    }
    return NULL;
}

static int from_thread(const char *dir, char *argv[])
{
    struct Started started = {dir, argv, -1};
    pthread_t thread;
    if (pthread_create(&thread, NULL, start_and_end, &started) != 0 || pthread_join(thread, NULL) != 0 ||
        started.child < 0) {
        return 2;
    }
    /* Any thread of a process may wait for the children of another. */
    int status = 0;
    while (waitpid(started.child, &status, 0) < 0 && errno == EINTR) {
    }
    say_how_it_ended(status);
    return 0;
}

static int job(const char *dir, char *argv[])
{
    const pid_t child = fork();
    if (child == 0) {
        (void)setpgid(0, 0);
        execv(argv[0], argv);
        _exit(127);
    }
    if (child < 0) {
        return 2;
    }
    (void)setpgid(child, child);
    printf("job=%ld\n", (long)child);
    (void)fflush(stdout);
    siginfo_t ended;
    memset(&ended, 0, sizeof ended);
    while (waitid(P_PID, (id_t)child, &ended, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    char done[4096];
    (void)snprintf(done, sizeof done, "%s/done", dir);
    for (int k = 0; k < 60000 && access(done, F_OK) != 0; ++k) {
        pause_ms(1);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int jobs_mode(int argc, char *argv[])
{
    if (argc >= 4 && strcmp(argv[1], "from-thread") == 0) {
        return from_thread(argv[2], argv + 3);
    }
    if (argc >= 4 && strcmp(argv[1], "job") == 0) {
        return job(argv[2], argv + 3);
    }
    if (argc == 3 && strcmp(argv[1], "signal-parent") == 0) {
        (void)kill(getppid(), (int)strtol(argv[2], NULL, 10));
        _exit(0);
    }
    if (argc == 3 && strcmp(argv[1], "death-signal") == 0) {
        return death_signal(argv[2]);
    }
    if (argc == 3 && strcmp(argv[1], "fault") == 0) {
        return fault(argv[2]);
    }
    if (argc >= 3 && strcmp(argv[1], "wait-status") == 0) {
        return wait_status(argv + 2);
    }
    if (argc == 2 && strcmp(argv[1], "own-group") == 0) {
        return own_group();
    }
    if (argc == 5 && strcmp(argv[1], "count-senders") == 0) {
        return count_senders((int)strtol(argv[2], NULL, 10), (pid_t)strtol(argv[3], NULL, 10), argv[4]);
    }
    if (argc == 3 && strcmp(argv[1], "count-signals") == 0) {
        return count_signals(argv[2]);
    }
    if (argc == 3 && strcmp(argv[1], "fork-exec-storm") == 0) {
        return fork_exec_storm(strtol(argv[2], NULL, 10));
    }
    if (argc == 2 && strcmp(argv[1], "read-lines") == 0) {
        return read_lines();
    }
    if (argc == 3 && strcmp(argv[1], "read-lines-later") == 0) {
        return read_lines_later(argv[2]);
    }
    if (argc >= 4 && strcmp(argv[1], "wait-for-signal") == 0) {
        return wait_for_signal((int)strtol(argv[2], NULL, 10), argv + 3);
    }
    return -1;
}
