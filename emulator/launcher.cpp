// schedinfo-emulate: runs a program with Linux system call 377 answered as
// its options say, for the program and every process it starts, however
// each was linked and however it enters the kernel. The other way in to the
// emulated service (service.h), beside the preloaded libschedinfo_emulator.so,
// which stops at the dynamic linker.
//
//   schedinfo-emulate [--reply "W0 W1 W2 W3 W4" | --errno E | --script FILE]
//                     [--log FILE] [--] PROGRAM [ARGS...]
//
// The program runs under a seccomp filter for call 377, and nothing else
// (filter.h): errors that need no writing, counting or log are the filter's
// own answers; the rest goes to a listener. Where the filter answers every
// call, the launcher puts itself under it and becomes the program. A run
// with a listener, as this file tells it:
//
//   - the launcher reads its options and the service's settings, and checks
//     that this kernel, Yama and /proc let it answer as asked;
//   - it blocks the signals it can, to relay what is sent to it alone;
//   - it starts the keeper, its child, which starts the program's process as
//     its own, in the launcher's process group, takes the listener from it,
//     answers every call of the program's tree, and stays, as their
//     ancestor, to answer what the program leaves running (keeper.h,
//     answering.h, caller_memory.h);
//   - once the program's process is there, the launcher starts a witness,
//     which tells it what was sent to the whole job, hands the program what
//     came before, and gives the go-ahead for the program's exec
//     (signals.h);
//   - it stops and goes on with the program, relays signals, and ends as the
//     program ends: its exit status, or death by the same signal; each of
//     its waits, from the start on, also watches its signals and children.
//
// The launcher's own failures are one line on standard error with the
// statuses of env, nice and timeout (failure.h): 125 for a bad option or a
// kernel that cannot hand the call over, 126 for a program that cannot be
// run, 127 for one that is not found.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "answering.h"
#include "caller_memory.h"
#include "channel.h"
#include "failure.h"
#include "filter.h"
#include "keeper.h"
#include "launcher_options.h"
#include "process.h"
#include "signals.h"

namespace {

using launcher::bad_setting;
using launcher::fail;

const char usage[] =
    "usage: schedinfo-emulate [--reply \"W0 W1 W2 W3 W4\" | --errno E | --script FILE] [--log FILE] [--] PROGRAM "
    "[ARGS...]\n"
    "Runs PROGRAM with Linux system call 377 answered as asked, for it and every process it starts.\n"
    "  --reply \"W0 W1 W2 W3 W4\"  succeed, with these five 64-bit words (decimal or 0x hexadecimal)\n"
    "  --errno E                 fail with -1 and errno E (a number from 1 to 4095, or a name: EPERM)\n"
    "  --script FILE             answer by FILE's rules, one a line: SELECTOR ANSWER [xN]\n"
    "  --log FILE                append \"SELECTOR STATUS ERRNO\" for every call (\"SELECTOR passed on\"\n"
    "                            for one that no rule takes, which goes on to the kernel)\n"
    "With errors alone (--errno, or a script whose rules are errors without xN) and no --log, the\n"
    "kernel's filter answers every call and PROGRAM runs in the launcher's own process: its process\n"
    "id, parent, job, times and core dumps are the launcher's. Otherwise a keeper answers, as PROGRAM's\n"
    "parent, in a process of its own; the manual lists what differs then (the process id and parent,\n"
    "and the processor time of a program that leaves processes running, among others).\n"
    "Without the privilege to filter system calls, the launcher sets the program's no_new_privs:\n"
    "a set-user-ID program then runs without its privilege.\n"
    "Exit status: PROGRAM's; 125 for a bad option or a kernel that cannot hand the call over,\n"
    "126 when PROGRAM cannot be run, 127 when it is not found. See schedinfo-emulate(1).\n";

emulator::Service service;
launcher::Plan plan;

// A standard stream closed by whoever started the launcher stays closed for
// the program, but holds /dev/null in the launcher's processes until the
// program's exec, so that none of their own descriptors takes its number
// (and is taken for the stream).
void hold_closed_streams()
{
    for (int fd = 0; fd < 3; ++fd) {
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            (void)open("/dev/null", O_RDWR | O_CLOEXEC);  // (the lowest free number: fd)
        }
    }
}

// The settings, read as the preload reads them; the launcher opens the log
// once, itself.
void set_up_service(const emulator::LaunchOptions &options, const char *const argv[])
{
    emulator::Refusal refusal{};
    if (emulator::set_up(options.values, emulator::option_names, emulator::LogOpening::once, &service, &refusal)) {
        return;
    }
    // Five words unquoted are five arguments: the first is taken for the
    // reply, the second for the program.
    const char *reply = options.values[emulator::reply_setting];
    const char *program_name = argv[options.program];
    const bool unquoted = reply != nullptr && reply[0] != '\0' && std::strpbrk(reply, " \t") == nullptr &&
                          program_name[0] != '\0' &&
                          std::strspn(program_name, "0123456789abcdefABCDEFxX") == std::strlen(program_name);
    fail(bad_setting, "%s%s", refusal.text,
         unquoted ? " (quote the five words as one argument: --reply \"W0 W1 W2 W3 W4\")" : "");
}

// The program cannot be run: the one line that says why.
[[noreturn]] void fail_exec(int error, const char *program)
{
    emulator::Problem shown{};
    emulator::quote(program, std::strlen(program), &shown);
    fail(error == ENOENT ? launcher::not_found : launcher::cannot_run, "cannot run %s: %s", shown.text,
         emulator::describe(error));
}

// Where the filter answers every call itself, nothing needs to stand
// between the program and whoever started the launcher: the launcher puts
// itself under the filter and becomes the program, which keeps its process
// id, its parent, its job and signals, and its times and core dumps as
// they would be without the launcher.
[[noreturn]] void run_in_place(char *argv[])
{
    if (launcher::needs_filter(plan)) {
        if (const int error = launcher::install_filter(plan, nullptr); error != 0) {
            launcher::fail_filter(error);
        }
    }
    launcher::write_coverage();
    execvp(argv[0], argv);
    fail_exec(errno, argv[0]);
}

// Why the program did not start, as the keeper told it, in the one line
// that says so; the keeper and the program's process are gone by then.
[[noreturn]] void fail_start(const launcher::Message &why, char *argv[])
{
    switch (why.kind) {
    case launcher::Kind::filter_failed:
        launcher::fail_filter(why.value);
    case launcher::Kind::overridden:
        launcher::fail_overridden(why.value, static_cast<std::uint32_t>(why.code));
    case launcher::Kind::cannot_answer:
        fail(bad_setting, "cannot answer calls: %s", emulator::describe(why.value));
    case launcher::Kind::exec_failed:
        fail_exec(why.value, argv[0]);
    case launcher::Kind::cannot_start:
        if (why.value != 0) {
            fail(bad_setting, "cannot start the program: %s", emulator::describe(why.value));
        }
        break;
    default:
        break;
    }
    fail(bad_setting, "cannot start the program");
}

// The keeper's first report, that the program's process is there (or why
// it is not): a keeper stopped before it could say (SIGSTOP to it alone)
// goes on.
launcher::Message first_report(pid_t keeper, int channel, int *pidfd)
{
    for (;;) {
        pollfd report{channel, POLLIN, 0};
        if (poll(&report, 1, 100) > 0) {
            return launcher::receive_message(channel, pidfd);
        }
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(keeper), &info, WSTOPPED | WNOHANG) == 0 && info.si_pid == keeper) {
            (void)kill(keeper, SIGCONT);
        }
    }
}

// Starts the program's process, through the keeper, and the witness, and
// gives the go-ahead for the program's exec; or ends the launcher with the
// line that says why it could not.
launcher::Program start_program(char *argv[])
{
    int channel[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, channel) != 0) {
        fail(bad_setting, "cannot start the program: %s", emulator::describe(errno));
    }
    const pid_t keeper = launcher::start_keeper({&service, &plan, channel[1], channel[0], getpid(), argv});
    if (keeper < 0) {
        fail(bad_setting, "cannot start the program: %s", emulator::describe(errno));
    }
    (void)close(channel[1]);
    // The keeper writes the log; the launcher has no more use for it.
    if (service.log_fd >= 0) {
        (void)close(service.log_fd);
    }
    int pidfd = -1;
    const launcher::Message first = first_report(keeper, channel[0], &pidfd);
    const launcher::Program program{keeper, channel[0], first.pid, pidfd};
    if (first.kind != launcher::Kind::exists) {
        launcher::let_go(program);
        fail_start(first, argv);
    }
    if (const int error = launcher::begin_job(program); error != 0) {
        // Without the go-ahead the keeper ends, and takes the program's
        // process with it: nothing of the run outlives the line.
        (void)close(channel[0]);
        launcher::let_go(program);
        fail(bad_setting, "cannot start the program: %s", emulator::describe(error));
    }
    (void)launcher::send_message(channel[0], launcher::Message{launcher::Kind::go_ahead, 0, 0, 0, 0, 0});
    return program;
}

}  // namespace

int main(int argc, char *argv[])
{
    hold_closed_streams();
    emulator::LaunchOptions options{};
    emulator::Problem problem{};
    if (!emulator::read_options(argc, argv, &options, &problem)) {
        fail(bad_setting, "%s (see schedinfo-emulate --help)", problem.text);
    }
    if (options.help) {
        (void)std::fputs(usage, stdout);
        return 0;
    }
    if (options.version) {
        (void)std::printf("schedinfo-emulate %s\n", SCHEDINFO_VERSION);
        return 0;
    }
    set_up_service(options, argv);
    launcher::plan_filter(service, &plan);
    if (!launcher::needs_listener(plan)) {
        run_in_place(argv + options.program);
    }
    launcher::check_notifications();
    if (emulator::replies(service)) {
        launcher::check_replies_can_be_written();
    }

    launcher::take_signals();
    // Should the keeper go, the program comes to the launcher, which still
    // ends as it ends.
    (void)prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    launcher::remember_name(argv[0]);
    launcher::Program program = start_program(argv + options.program);
    const launcher::Ending ending = launcher::watch_program(&program);
    if (!ending.ran) {
        launcher::let_go(program);
        fail_start(ending.failure, argv + options.program);
    }
    launcher::end_as(ending.status);
}
