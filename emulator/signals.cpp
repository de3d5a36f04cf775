// The program's signals and its job (signals.h).

#include "signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "channel.h"
#include "failure.h"
#include "process.h"
#include "service.h"

namespace launcher {

namespace {

// The dispositions and mask the launcher was started with, which the program
// gets back before it runs: a signal ignored by whoever started the launcher
// stays ignored in the program.
struct Originals {
    struct sigaction actions[NSIG];
    sigset_t mask;
};
Originals originals;

// The launcher's side of the job.
struct Job {
    pid_t parent = 0;  // the launcher's parent when it started: the program's, without the launcher
    pid_t witness = -1;
    int witness_channel = -1;
    unsigned serial = 0;  // of the last question to the witness
    int signals = -1;     // a signalfd of every blocked signal
};
Job job;

// Every signal that can be blocked.
sigset_t all_signals()
{
    sigset_t all;
    sigfillset(&all);
    return all;
}

// --- The witness -------------------------------------------------------------

// How many of the signals it took, and was not yet asked about, the witness
// keeps: the oldest go first.
const int most_seen = 256;

// Whether a signal the witness took is the one the launcher asks about: a
// standard signal by its number, as two of them pending at once are one; a
// real-time one, each sent apart, by its sender and value too.
bool same_signal(const siginfo_t &seen, const Message &asked)
{
    if (seen.si_signo != asked.value) {
        return false;
    }
    return asked.value < SIGRTMIN ||
           (seen.si_pid == asked.pid && seen.si_code == asked.code && seen.si_int == static_cast<int>(asked.word));
}

// The witness: a child of the launcher in its process group, with every
// signal blocked, so that what is sent to the group stays pending in it.
// Asked about a signal, it takes what is pending (the launcher's own
// SIGCONT, which wakes it when it was stopped with the job, aside), and
// answers whether that signal is among what it took. It dies with the
// launcher.
[[noreturn]] void be_witness(int channel, pid_t launcher)
{
    (void)prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    if (getppid() != launcher) {
        _exit(0);
    }
    take_name("schedinfo-witness");
    keep_only({channel, -1, -1, -1});
    siginfo_t seen[most_seen];
    int count = 0;
    const sigset_t all = all_signals();
    const timespec now{0, 0};
    for (;;) {
        const Message question = receive_message(channel);
        if (question.kind != Kind::question && question.kind != Kind::forget) {
            _exit(0);
        }
        siginfo_t taken{};
        while (sigtimedwait(&all, &taken, &now) > 0) {
            if (taken.si_pid == launcher && taken.si_code == SI_USER) {
                continue;
            }
            if (count == most_seen) {
                std::memmove(&seen[0], &seen[1], sizeof seen[0] * (most_seen - 1));
                --count;
            }
            seen[count++] = taken;
        }
        if (question.kind == Kind::forget) {
            count = 0;
        }
        int found = -1;
        for (int k = 0; k < count && found < 0; ++k) {
            found = same_signal(seen[k], question) ? k : -1;
        }
        if (found >= 0) {
            std::memmove(&seen[found], &seen[found + 1], sizeof seen[0] * static_cast<std::size_t>(count - found - 1));
            --count;
        }
        Message answer{Kind::answer, found >= 0 ? 1 : 0, 0, 0, 0, question.serial};
        if (!send_message(channel, answer)) {
            _exit(0);
        }
    }
}

// Asks the witness the question: whether it got the signal (a question), or
// to forget what it got (forget, always answered no). Each process of a
// group is sent a group's signal while the kernel holds its task list for
// reading; setpgid takes that list for writing, so once it returns, every
// group signal that reached the launcher has reached the witness too.
bool ask_witness(Message question)
{
    if (job.witness_channel < 0) {
        return false;
    }
    (void)setpgid(0, getpgrp());
    question.serial = ++job.serial;
    if (!send_message(job.witness_channel, question)) {
        (void)close(job.witness_channel);
        job.witness_channel = -1;
        return false;
    }
    for (int waits = 0; waits < 100; ++waits) {
        pollfd answer{job.witness_channel, POLLIN, 0};
        if (poll(&answer, 1, 100) > 0) {
            const Message got = receive_message(job.witness_channel);
            if (got.kind != Kind::answer) {
                break;
            }
            if (got.serial == job.serial) {
                return got.value == 1;
            }
            continue;
        }
        // A job stopped by SIGSTOP stops the witness too; the launcher,
        // continued alone, wakes it.
        const char state = process_state(job.witness);
        if (state == '\0' || state == 'Z') {
            break;
        }
        if (state == 'T') {
            (void)kill(job.witness, SIGCONT);
        }
    }
    (void)close(job.witness_channel);
    job.witness_channel = -1;
    return false;
}

// Whether the signal the launcher got was sent to its whole process group,
// and so reached the program too, as the witness tells.
bool sent_to_the_group(const signalfd_siginfo &info)
{
    return ask_witness(Message{Kind::question, static_cast<int>(info.ssi_signo), static_cast<pid_t>(info.ssi_pid),
                               info.ssi_code, static_cast<long>(info.ssi_int), 0});
}

// Sends the program a signal that reached the launcher alone: as it came
// where it was queued with a value (sigqueue), otherwise from the launcher.
// As the PID 1 of a namespace the launcher stands for the program, which
// would take there only the signals it catches.
void relay(const Program &program, const signalfd_siginfo &info)
{
    const int number = static_cast<int>(info.ssi_signo);
    if (getpid() == 1 && !in_mask(signal_mask(program.pid, "SigCgt:"), number)) {
        return;
    }
    siginfo_t queued{};
    const bool with_value = info.ssi_code == SI_QUEUE;
    if (with_value) {
        queued.si_signo = number;
        queued.si_code = SI_QUEUE;
        queued.si_pid = static_cast<pid_t>(info.ssi_pid);
        queued.si_uid = info.ssi_uid;
        queued.si_int = info.ssi_int;
    }
    if (program.pidfd >= 0) {
        (void)syscall(SYS_pidfd_send_signal, program.pidfd, number, with_value ? &queued : nullptr, 0);
    } else if (with_value) {
        (void)syscall(SYS_rt_sigqueueinfo, program.pid, number, &queued);
    } else {
        (void)kill(program.pid, number);
    }
}

// The process group that the program leads, when it has left the
// launcher's (setpgid(0, 0) or setsid(): timeout(1), setsid(1), an
// interactive shell), and so no longer gets what is sent to the job; 0
// while it is in the launcher's group, or in a group led by another.
pid_t group_of_its_own(const Program &program)
{
    const pid_t group = getpgid(program.pid);
    return group == program.pid && group != getpgrp() ? group : 0;
}

// Handles every signal waiting for the launcher: relays what was sent to it
// alone. *children is set when the kernel told of its own children, for its
// caller to look at them.
void take_waiting_signals(const Program &program, bool *children)
{
    signalfd_siginfo infos[16];
    ssize_t got = 0;
    while ((got = read(job.signals, infos, sizeof infos)) > 0) {
        for (std::size_t k = 0; k < static_cast<std::size_t>(got) / sizeof infos[0]; ++k) {
            const signalfd_siginfo &info = infos[k];
            if (info.ssi_signo == SIGCHLD && info.ssi_code > 0) {
                *children = true;  // (CLD_EXITED and the like: one of its own)
            } else if (static_cast<pid_t>(info.ssi_pid) == program.keeper && info.ssi_code == SI_USER) {
                // The keeper's SIGCONT, which wakes a launcher that stopped
                // as the program went on.
            } else if (!sent_to_the_group(info)) {
                relay(program, info);
            } else if (const pid_t group = group_of_its_own(program); group > 0) {
                // Sent to the job, which the program has left: it goes on to
                // the group the program leads, as it would reach it there
                // without the launcher (where the program leads the job's
                // group, and its setpgid(0, 0) changes nothing).
                (void)kill(-group, static_cast<int>(info.ssi_signo));
            }
        }
    }
}

// The program stopped: the launcher stops too, by the same signal, so that
// its shell sees the job stopped, and goes on when continued. In an orphaned
// process group the kernel drops a stop by SIGTSTP, SIGTTIN or SIGTTOU, as it
// drops the program's; the launcher then goes on at once.
void stop_with_program(int number)
{
    struct sigaction action {};
    struct sigaction saved {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    (void)sigaction(number, &action, &saved);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, number);
    (void)kill(getpid(), number);
    (void)pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    (void)pthread_sigmask(SIG_BLOCK, &only, nullptr);
    (void)sigaction(number, &saved, nullptr);
}

// Starts the witness, a child in the launcher's process group: 0, or why it
// could not be started.
int start_witness()
{
    int channel[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, channel) != 0) {
        return errno;
    }
    const pid_t launcher = getpid();
    write_coverage();
    job.witness = fork();
    if (job.witness == 0) {
        be_witness(channel[1], launcher);
    }
    const int error = errno;
    (void)close(channel[1]);
    if (job.witness < 0) {
        (void)close(channel[0]);
        return error;
    }
    job.witness_channel = channel[0];
    return 0;
}

// The launcher's own children that changed: the witness or the keeper gone;
// and, once the keeper is gone, the program itself, which then comes to the
// launcher as their subreaper. *status the program's end, when it ended.
bool look_at_children(Program *program, int *status)
{
    int changed = 0;
    pid_t pid = 0;
    while ((pid = waitpid(-1, &changed, WNOHANG | WUNTRACED | WCONTINUED)) > 0) {
        if (pid == job.witness && (WIFSTOPPED(changed) || WIFCONTINUED(changed))) {
            // Stopped or continued with the job: it still holds what it got.
        } else if (pid == job.witness) {
            // Killed: another takes its place, and what comes meanwhile is
            // taken for the launcher's alone.
            job.witness = -1;
            if (job.witness_channel >= 0) {
                (void)close(job.witness_channel);
                job.witness_channel = -1;
            }
            (void)start_witness();
        } else if (pid == program->keeper && WIFSTOPPED(changed)) {
            // The keeper answers for the whole tree, and stops with nothing.
            (void)kill(program->keeper, SIGCONT);
        } else if (pid == program->pid && WIFSTOPPED(changed)) {
            stop_with_program(WSTOPSIG(changed));
        } else if (pid == program->pid && !WIFCONTINUED(changed)) {
            *status = changed;
            return true;
        }
    }
    return false;
}

}  // namespace

void take_signals()
{
    for (int number = 1; number < NSIG; ++number) {
        (void)sigaction(number, nullptr, &originals.actions[number]);
    }
    const sigset_t all = all_signals();
    (void)pthread_sigmask(SIG_BLOCK, &all, &originals.mask);
    // Children's ends must be seen, whatever the launcher's caller set.
    (void)signal(SIGCHLD, SIG_DFL);
    job.parent = getppid();
    job.signals = signalfd(-1, &all, SFD_NONBLOCK | SFD_CLOEXEC);
    if (job.signals < 0) {
        fail(bad_setting, "cannot watch signals: %s", emulator::describe(errno));
    }
}

void give_back_signals()
{
    for (int number = 1; number < NSIG; ++number) {
        if (number != SIGKILL && number != SIGSTOP) {
            (void)sigaction(number, &originals.actions[number], nullptr);
        }
    }
    (void)pthread_sigmask(SIG_SETMASK, &originals.mask, nullptr);
}

int begin_job(const Program &program)
{
    if (const int error = start_witness(); error != 0) {
        return error;
    }
    // The witness forgets what it got before this point, which the
    // program's process, still holding every signal back, shows instead:
    // what is waiting in it reached it too, the rest the launcher alone (or
    // the group, before the program's process was there). What comes after
    // the witness forgot, it tells.
    (void)ask_witness(Message{Kind::forget, 0, 0, 0, 0, 0});
    signalfd_siginfo infos[16];
    ssize_t got = 0;
    while ((got = read(job.signals, infos, sizeof infos)) > 0) {
        for (std::size_t k = 0; k < static_cast<std::size_t>(got) / sizeof infos[0]; ++k) {
            const signalfd_siginfo &info = infos[k];
            const int number = static_cast<int>(info.ssi_signo);
            const std::uint64_t waiting = signal_mask(program.pid, "SigPnd:") | signal_mask(program.pid, "ShdPnd:");
            if ((number == SIGCHLD && info.ssi_code > 0) || sent_to_the_group(info) || in_mask(waiting, number)) {
                continue;
            }
            relay(program, info);
        }
    }
    return 0;
}

void hold_only_the_job(const Program &program)
{
    keep_only({program.keeper_channel, program.pidfd, job.witness_channel, job.signals});
}

int watch_program(Program *program)
{
    int status = 0;
    for (;;) {
        pollfd watched[2] = {{job.signals, POLLIN, 0}, {program->keeper_channel, POLLIN, 0}};
        if (poll(watched, program->keeper_channel >= 0 ? 2 : 1, -1) < 0) {
            continue;
        }
        bool children = false;
        take_waiting_signals(*program, &children);
        if (children && look_at_children(program, &status)) {
            return status;
        }
        if (program->keeper_channel < 0 || watched[1].revents == 0) {
            continue;
        }
        // Every report that waits, in order: the last of the program's
        // states counts, so that a stop already followed by its going on is
        // no stop.
        int stop = 0;
        for (pollfd more{program->keeper_channel, POLLIN, 0}; program->keeper_channel >= 0 && poll(&more, 1, 0) > 0;) {
            const Message report = receive_message(program->keeper_channel);
            if (report.kind == Kind::stopped) {
                stop = report.value;
            } else if (report.kind == Kind::continued) {
                stop = 0;
            } else if (report.kind == Kind::ended) {
                if (report.code == 1) {
                    while (waitpid(program->keeper, nullptr, 0) < 0 && errno == EINTR) {
                    }
                }
                return report.value;
            } else if (report.kind == Kind::to_parent) {
                // Without the launcher the program's parent would be the
                // launcher's, while that lives.
                if (job.parent > 1 && getppid() == job.parent) {
                    (void)kill(job.parent, report.value);
                }
            } else if (report.kind == Kind::none) {
                // The keeper is gone, and the program comes to the launcher.
                (void)close(program->keeper_channel);
                program->keeper_channel = -1;
                if (look_at_children(program, &status)) {
                    return status;
                }
            }
        }
        // A signal the witness got too must not be left to this stop; nor
        // does the launcher stop after the program went on (fg or bg came
        // between the two stops), which /proc shows before the keeper tells.
        if (stop != 0) {
            take_waiting_signals(*program, &children);
            if (process_state(program->pid) == 'T') {
                stop_with_program(stop);
            }
        }
    }
}

void end_as(int status)
{
    if (job.witness > 0) {
        (void)kill(job.witness, SIGKILL);
        (void)waitpid(job.witness, nullptr, 0);
    }
    write_coverage();
    if (WIFSIGNALED(status)) {
        const int number = WTERMSIG(status);
        const rlimit no_core{0, 0};
        (void)setrlimit(RLIMIT_CORE, &no_core);
        (void)signal(number, SIG_DFL);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, number);
        (void)pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
        (void)raise(number);
        // PID 1 of a namespace ignores its own signals.
        _exit(128 + number);
    }
    (void)std::fflush(nullptr);
    _exit(WEXITSTATUS(status));
}

}  // namespace launcher
