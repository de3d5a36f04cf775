// The program's signals and its job (signals.h).

#include "signals.h"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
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
    pid_t parent = 0;           // the launcher's parent when it started: the program's, without the launcher
    int parent_pidfd = -1;      // signals to the parent go by it (Linux 5.3)
    pid_t parent_thread = 0;    // the parent's thread that the launcher is a child of (0: cannot tell)
    bool parent_dead = false;   // the parent process is gone
    bool program_told = false;  // the keeper was told that the thread that started the launcher ended
    pid_t witness = -1;
    int witness_channel = -1;
    unsigned serial = 0;  // of the last question to the witness
    int signals = -1;     // a signalfd of every blocked signal
    // A stop sent on to the program's own group as SIGSTOP, in its stead:
    // the launcher stops by it, as the job's stop, when the program does.
    int stop_as = 0;
    bool running = false;  // the program runs: the launcher holds nothing it was started with
    // Signals whose copies the launcher and the witness have not yet
    // forgotten at one point together (see settle).
    bool unsettled[NSIG] = {};
};
Job job;

// The signal by which the kernel tells the launcher of its parent's death
// (PR_SET_PDEATHSIG), which it tells apart by its sender and by its parent
// having changed.
int death_signal()
{
    return SIGRTMAX;
}

// Every signal that can be blocked.
sigset_t all_signals()
{
    sigset_t all;
    sigfillset(&all);
    return all;
}

// --- The witness -------------------------------------------------------------

// What the witness took and was not yet asked about. Two standard signals
// waiting at once are one, so each is kept by its number; each real-time one
// is sent apart, and kept apart, in the order it came, with its sender and
// value. They are kept however many come between two questions: every one
// the group is sent reaches the launcher too, which asks about it in turn.
struct Taken {
    bool standard[NSIG];
    siginfo_t *real_time;  // from first to end, oldest first
    std::size_t first;
    std::size_t end;
    std::size_t room;
    std::size_t most;  // what the kernel could have queued for the launcher, and some
};

void keep_taken(Taken *taken, const siginfo_t &signal)
{
    if (signal.si_signo < SIGRTMIN) {
        taken->standard[signal.si_signo] = true;
        return;
    }
    if (taken->end == taken->room && taken->first > 0) {
        std::memmove(taken->real_time, taken->real_time + taken->first,
                     sizeof taken->real_time[0] * (taken->end - taken->first));
        taken->end -= taken->first;
        taken->first = 0;
    }
    if (taken->end == taken->room && taken->room < taken->most) {
        const std::size_t room = std::min(taken->most, std::max<std::size_t>(256, taken->room * 2));
        auto *more = static_cast<siginfo_t *>(std::realloc(taken->real_time, sizeof(siginfo_t) * room));
        if (more != nullptr) {
            taken->real_time = more;
            taken->room = room;
        }
    }
    if (taken->end == taken->room) {
        if (taken->room == 0) {
            return;
        }
        // More than the launcher could have been sent: the oldest goes.
        std::memmove(taken->real_time, taken->real_time + 1, sizeof taken->real_time[0] * (taken->room - 1));
        --taken->end;
    }
    taken->real_time[taken->end++] = signal;
}

// Takes the k-th of the real-time signals taken out of the list.
void take_out(Taken *taken, std::size_t k)
{
    if (k == taken->first) {
        ++taken->first;
    } else {
        std::memmove(&taken->real_time[k], &taken->real_time[k + 1], sizeof taken->real_time[0] * (taken->end - k - 1));
        --taken->end;
    }
}

// Whether a real-time signal came without what it was sent with: past the
// user's limit on queued signals, the kernel keeps a real-time signal sent
// by kill as a standard one, and copies of it then come as one, with no
// sender.
bool without_its_sender(int code, pid_t sender)
{
    return code == SI_USER && sender == 0;
}

// The answers to a question.
const int not_taken = 0;
const int taken_once = 1;
// Taken, but the copies of that signal may be one here and many in the
// launcher, or the other way round: the launcher forgets them all.
const int taken_as_one = 2;

// Whether a real-time signal taken is the one asked about, field by field
// as its kind lays them out: one the kernel sends for a file's readiness
// (F_SETSIG: a positive code) by its descriptor and band, which the
// launcher's question carries in the sender's and the value's stead (the
// sender and value of such a siginfo are those fields, read another way);
// any other by its sender and value.
bool same_signal(const siginfo_t &seen, const Message &asked)
{
    if (seen.si_code != asked.code) {
        return false;
    }
    if (seen.si_code > 0) {
        return seen.si_fd == asked.pid &&
               static_cast<std::uint32_t>(seen.si_band) == static_cast<std::uint32_t>(asked.word);
    }
    return seen.si_pid == asked.pid && seen.si_int == static_cast<int>(asked.word);
}

// Whether the signal the launcher asks about is among those taken; if so it
// is taken out. A real-time one must be the same (from the same sender, with
// the same value): the first such, as the launcher got them in that order;
// where one of the two came without its sender (past the limit on queued
// signals), the first of that number, and the answer says that copies may
// have been taken as one.
int take_back(Taken *taken, const Message &asked)
{
    if (asked.value <= 0 || asked.value >= NSIG) {
        return not_taken;
    }
    if (asked.value < SIGRTMIN) {
        const bool was = taken->standard[asked.value];
        taken->standard[asked.value] = false;
        return was ? taken_once : not_taken;
    }
    std::size_t loose = taken->end;
    for (std::size_t k = taken->first; k < taken->end; ++k) {
        const siginfo_t &seen = taken->real_time[k];
        if (seen.si_signo != asked.value) {
            continue;
        }
        if (same_signal(seen, asked)) {
            take_out(taken, k);
            return taken_once;
        }
        if (loose == taken->end &&
            (without_its_sender(asked.code, asked.pid) || without_its_sender(seen.si_code, seen.si_pid))) {
            loose = k;
        }
    }
    if (loose == taken->end) {
        return not_taken;
    }
    take_out(taken, loose);
    return taken_as_one;
}

// Forgets every real-time signal of that number taken.
void forget_real_time(Taken *taken, int number)
{
    for (std::size_t k = taken->end; k > taken->first; --k) {
        if (taken->real_time[k - 1].si_signo == number) {
            take_out(taken, k - 1);
        }
    }
}

// How many real-time signals of that number are taken and not yet asked about.
int still_taken(const Taken &taken, int number)
{
    int held = 0;
    for (std::size_t k = taken.first; k < taken.end; ++k) {
        held += taken.real_time[k].si_signo == number ? 1 : 0;
    }
    return held;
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
    keep_only({channel});
    Taken taken{};
    rlimit pending{};
    taken.most = std::size_t{1} << 20;
    if (getrlimit(RLIMIT_SIGPENDING, &pending) == 0 && pending.rlim_cur < taken.most) {
        taken.most = std::max<std::size_t>(256, pending.rlim_cur + 64);
    }
    const sigset_t all = all_signals();
    const timespec now{0, 0};
    for (;;) {
        const Message question = receive_message(channel);
        if (question.kind != Kind::question && question.kind != Kind::forget && question.kind != Kind::forget_taken) {
            _exit(0);
        }
        // What was taken by the last question only: what came since waits,
        // and is taken after.
        if (question.kind == Kind::forget_taken && question.value >= SIGRTMIN && question.value < NSIG) {
            forget_real_time(&taken, question.value);
        }
        siginfo_t got{};
        while (sigtimedwait(&all, &got, &now) > 0) {
            if (got.si_pid != launcher || got.si_code != SI_USER) {
                keep_taken(&taken, got);
            }
        }
        if (question.kind == Kind::forget && question.value > 0 && question.value < SIGRTMIN) {
            taken.standard[question.value] = false;
        } else if (question.kind == Kind::forget && question.value >= SIGRTMIN && question.value < NSIG) {
            forget_real_time(&taken, question.value);
        } else if (question.kind == Kind::forget) {
            std::memset(taken.standard, 0, sizeof taken.standard);
            taken.first = taken.end = 0;
        }
        const int found = question.kind == Kind::question ? take_back(&taken, question) : not_taken;
        const int held = question.value >= SIGRTMIN && question.value < NSIG ? still_taken(taken, question.value) : 0;
        if (!send_message(channel, Message{Kind::answer, found, 0, held, 0, question.serial})) {
            _exit(0);
        }
    }
}

// Asks the witness the question: whether it got the signal (a question), or
// to forget what it got (forget: of one signal, or, with no number, of all;
// forget_taken: of a real-time one, what it took until the last question;
// always answered no), and how many copies of a real-time one it holds
// still. The answer, or not_taken where the witness is gone. Each process of a
// group is sent a group's signal while the kernel holds its task list for
// reading; setpgid takes that list for writing, so once it returns, every
// group signal that reached the launcher has reached the witness too.
Message ask_witness(Message question)
{
    const Message gone{Kind::answer, not_taken, 0, 0, 0, 0};
    if (job.witness_channel < 0) {
        return gone;
    }
    (void)setpgid(0, getpgrp());
    question.serial = ++job.serial;
    if (!send_message(job.witness_channel, question)) {
        (void)close(job.witness_channel);
        job.witness_channel = -1;
        return gone;
    }
    for (int waits = 0; waits < 100; ++waits) {
        pollfd answer{job.witness_channel, POLLIN, 0};
        if (poll(&answer, 1, 100) > 0) {
            const Message got = receive_message(job.witness_channel);
            if (got.kind != Kind::answer) {
                break;
            }
            if (got.serial == job.serial) {
                return got;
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
    return gone;
}

// Takes out every copy of a signal that waits for the launcher: whether
// there was one.
bool drain(int number)
{
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, number);
    const timespec now{0, 0};
    siginfo_t got{};
    bool took = false;
    while (sigtimedwait(&only, &got, &now) == number) {
        took = true;
    }
    return took;
}

// Whether a signal waits for the launcher.
bool waiting(int number)
{
    sigset_t pending;
    return sigpending(&pending) == 0 && sigismember(&pending, number) == 1;
}

// Whether the keeper told something that the launcher has not read yet.
bool keeper_told(int keeper_channel)
{
    pollfd told{keeper_channel, POLLIN, 0};
    return keeper_channel >= 0 && poll(&told, 1, 0) > 0;
}

// Whether something else waits for the launcher: a signal other than that
// one, or what the keeper told.
bool other_waiting(int number, int keeper_channel)
{
    sigset_t pending;
    if (sigpending(&pending) == 0 && sigdelset(&pending, number) == 0 && sigisemptyset(&pending) == 0) {
        return true;
    }
    return keeper_told(keeper_channel);
}

// Whether the signal the launcher got was sent to its whole process group,
// and so reached the program too, as the witness tells.
//
// Two copies of a standard signal sent to the group close together may be
// one in the witness, which takes what waits for it only when asked, and two
// here, where the first was read before the second came: once the witness
// has told that it got one, it forgets that signal, and the copies that came
// here meanwhile are taken for the group's too. (One sent to the launcher
// alone meanwhile goes with them, as two copies waiting at once in any
// process are one.) A copy that came after the witness forgot waits in it
// still: the two forget again until none came, lest the witness take a
// later copy sent to the launcher alone for the group's (settle).
//
// Past the user's limit on queued signals, the kernel keeps a real-time
// signal it cannot queue as a standard one, with no sender, here or in the
// witness, where it is one with what else waits of it, or gone once the
// last queued copy is taken: where the witness says that it took a copy for
// one it could not tell apart, every copy of that signal is taken for the
// group's, as a standard signal's. And the witness may then hold copies
// whose twins the launcher never got: once none of that signal waits here,
// every copy the witness took by this question had its twin read and asked
// about already (a group's signal reaches both while the kernel holds the
// task list, which setpgid waits for), so what it holds still of it is
// forgotten, lest later copies sent to the launcher alone be taken for them.
// Forgets, in the witness and here, the copies of a signal that the group
// was sent, until a point where none came to either meanwhile: whether it
// got there. A flood of it that never ends gives way, after some rounds, to
// another signal or to the keeper's word, and is settled after them (the
// copies of it that come meanwhile are the group's).
bool settle(int number, int keeper_channel)
{
    for (int round = 0;; ++round) {
        (void)ask_witness(Message{Kind::forget, number, 0, 0, 0, 0});
        // Every group copy sent before this point has reached the launcher.
        (void)setpgid(0, getpgrp());
        if (!drain(number)) {
            job.unsettled[number] = false;
            return true;
        }
        if (round >= 16 && other_waiting(number, keeper_channel)) {
            job.unsettled[number] = true;
            return false;
        }
    }
}

// Settles every signal left unsettled: whether all are.
bool settle_the_rest(int keeper_channel)
{
    bool all = true;
    for (int number = 1; number < NSIG; ++number) {
        if (job.unsettled[number] && !keeper_told(keeper_channel)) {
            all = settle(number, keeper_channel) && all;
        }
    }
    return all;
}

bool sent_to_the_group(const signalfd_siginfo &info, int keeper_channel)
{
    const int number = static_cast<int>(info.ssi_signo);
    if (job.unsettled[number]) {
        (void)settle(number, keeper_channel);
        return true;
    }
    const bool readiness = info.ssi_code > 0;
    const Message answer = ask_witness(
        Message{Kind::question, number, readiness ? info.ssi_fd : static_cast<pid_t>(info.ssi_pid), info.ssi_code,
                readiness ? static_cast<long>(info.ssi_band) : static_cast<long>(info.ssi_int), 0});
    const bool sent = answer.value != not_taken;
    if (sent && (number < SIGRTMIN || answer.value == taken_as_one)) {
        (void)settle(number, keeper_channel);
    } else if (answer.code > 0) {
        // A group's signal the witness took may be on its way here still.
        (void)setpgid(0, getpgrp());
        if (!waiting(number)) {
            (void)ask_witness(Message{Kind::forget_taken, number, 0, 0, 0, 0});
        }
    }
    return sent;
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

// --- Signals -----------------------------------------------------------------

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

// Sends what was sent to the job on to the group the program leads. That
// group is orphaned, its parent (the keeper) being in another session, where
// without the launcher it would be the job's own, whose parent is the
// shell: the kernel would drop a stop by the terminal (SIGTSTP, SIGTTIN,
// SIGTTOU) in each of its processes that would stop by it. Those stop by
// SIGSTOP instead; those that catch it get it, and the launcher stops as by
// the job's signal when the program stops.
void send_on_to_group(pid_t group, int number)
{
    if ((number != SIGTSTP && number != SIGTTIN && number != SIGTTOU) || !orphaned(group)) {
        (void)kill(-group, number);
        return;
    }
    pid_t members[512];
    const std::size_t count = members_of(group, members, std::size(members));
    for (std::size_t k = 0; k < count; ++k) {
        const bool caught =
            in_mask(signal_mask(members[k], "SigCgt:"), number) || in_mask(signal_mask(members[k], "SigBlk:"), number);
        if (caught) {
            (void)kill(members[k], number);
        } else if (!in_mask(signal_mask(members[k], "SigIgn:"), number)) {
            (void)kill(members[k], SIGSTOP);
        }
    }
    job.stop_as = number;
}

// Whether the signal is the kernel's word that the thread that started the
// launcher ended: its death signal, from its parent process, which may live
// on in its other threads (a program that starts processes from a thread
// that then ends), or be gone. The kernel gives the launcher to another
// thread of the parent's before it sends the signal, so the same signal
// sent on purpose by a parent whose thread still has the launcher for its
// child is no death, and is relayed. The program, whose parent that thread
// would be without the launcher, is told instead.
bool parents_death(const signalfd_siginfo &info)
{
    if (static_cast<int>(info.ssi_signo) != death_signal() || info.ssi_code != SI_USER || job.parent <= 0 ||
        static_cast<pid_t>(info.ssi_pid) != job.parent) {
        return false;
    }
    return getppid() != job.parent || job.parent_thread <= 0 ||
           lists_child(job.parent, job.parent_thread, getpid()) != 1;
}

// Tells the keeper, whose thread that forked the program then ends: a
// program that asked to be told of its parent's death is told, as it would
// be without the launcher, once.
void pass_on_parents_death(const Program &program)
{
    job.parent_dead = getppid() != job.parent;
    job.parent_thread = job.parent_dead ? 0 : parent_thread(job.parent, getpid());
    if (!job.program_told && program.keeper_channel >= 0) {
        job.program_told = send_message(program.keeper_channel, Message{Kind::parent_died, 0, 0, 0, 0, 0});
    }
}

// A signal that the program sent its parent, on to the launcher's, which
// would be the program's without the launcher, while it lives.
void pass_to_parent(int number)
{
    if (job.parent <= 1 || job.parent_dead) {
        return;
    }
    if (job.parent_pidfd >= 0) {
        (void)syscall(SYS_pidfd_send_signal, job.parent_pidfd, number, nullptr, 0);
    } else if (getppid() == job.parent) {
        (void)kill(job.parent, number);
    }
}

// The next signal waiting for the launcher, one at a time: telling one
// apart may take out copies of the same signal that wait behind it.
bool next_signal(signalfd_siginfo *info)
{
    return read(job.signals, info, sizeof *info) == static_cast<ssize_t>(sizeof *info);
}

// Handles the signals waiting for the launcher, until the keeper has
// something to tell: relays what was sent to it alone. *children is set on any SIGCHLD, for its caller to look at the
// launcher's children: one sent by a process and the kernel's for a child
// that changed, both waiting, are one.
void take_waiting_signals(const Program &program, bool *children)
{
    signalfd_siginfo info{};
    // (What the keeper tells comes first: a flood of signals must not hide
    // the program's end or stop.)
    do {
        while (!keeper_told(program.keeper_channel) && next_signal(&info)) {
            if (info.ssi_signo == SIGCHLD) {
                *children = true;
                if (info.ssi_code > 0) {
                    continue;  // (CLD_EXITED and the like: the kernel's)
                }
            }
            if (static_cast<pid_t>(info.ssi_pid) == program.keeper && info.ssi_code == SI_USER) {
                // The keeper's SIGCONT, which wakes a launcher that stopped as
                // the program went on.
            } else if (parents_death(info)) {
                pass_on_parents_death(program);
            } else if (!sent_to_the_group(info, program.keeper_channel)) {
                relay(program, info);
            } else if (const pid_t group = group_of_its_own(program); group > 0) {
                // Sent to the job, which the program has left: it goes on to the
                // group the program leads, as it would reach it there without
                // the launcher (where the program leads the job's group, and its
                // setpgid(0, 0) changes nothing).
                send_on_to_group(group, static_cast<int>(info.ssi_signo));
            }
        }
    } while (!keeper_told(program.keeper_channel) && !settle_the_rest(program.keeper_channel));
}

// The program stopped: the launcher stops too, by the same signal (or by the
// job's stop that the program's own group got as SIGSTOP), so that its
// shell sees the job stopped, and goes on when continued. In an orphaned
// process group the kernel drops a stop by SIGTSTP, SIGTTIN or SIGTTOU, as it
// drops the program's; the launcher then goes on at once.
void stop_with_program(int number)
{
    if (number == SIGSTOP && job.stop_as != 0) {
        number = job.stop_as;
    }
    job.stop_as = 0;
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

// Reaps the keeper, which is ending: one stopped meanwhile goes on.
void reap_keeper(pid_t keeper)
{
    int state = 0;
    for (;;) {
        const pid_t got = waitpid(keeper, &state, WUNTRACED);
        if (got == keeper && WIFSTOPPED(state)) {
            (void)kill(keeper, SIGCONT);
        } else if (got == keeper || errno != EINTR) {
            return;
        }
    }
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

// Once the program runs, the standard streams are its alone: the launcher
// holds /dev/null instead, and nothing else it was started with, so that a
// pipe or a file it was given ends with the program.
void hold_only_the_job(const Program &program)
{
    job.running = true;
    keep_only({program.keeper_channel, program.pidfd, job.witness_channel, job.signals, job.parent_pidfd});
}

// Ends the launcher by the signal, as the PID 1 of a namespace, which the
// kernel keeps from its own signals: only a fault that the kernel forces on
// it ends it so. Those of a program's own faults can be made again here;
// abort(3), which raises SIGABRT first, ends a PID 1 by the fault it makes
// last. The others come back as an exit status of 128 + the number.
void fault_as(int number)
{
    switch (number) {
    case SIGSEGV:
    case SIGABRT:
        asm volatile("movb $0, 0" ::: "memory");
        break;
    case SIGILL:
        asm volatile("ud2");
        break;
    case SIGTRAP:
        asm volatile("int3");
        break;
    case SIGFPE:
        asm volatile("xorl %%ecx, %%ecx\n\tdivl %%ecx" ::: "eax", "ecx", "edx", "cc");
        break;
    case SIGBUS: {
        // A page past the end of an empty file.
        const int file = memfd_create("schedinfo-emulate", MFD_CLOEXEC);
        void *page = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, file, 0);
        if (page != MAP_FAILED) {
            (void)*static_cast<volatile char *>(page);
        }
        break;
    }
    case SIGSYS: {
        sock_filter trap[] = {BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP)};
        sock_fprog filter{1, trap};
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
            syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) == 0) {
            (void)syscall(SYS_getpid);
        }
        break;
    }
    default:
        break;
    }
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
    (void)prctl(PR_SET_PDEATHSIG, death_signal(), 0, 0, 0);
    // A parent gone already was gone before the program could ask.
    job.parent_dead = getppid() != job.parent;
    job.program_told = job.parent_dead;
    job.parent_thread = job.parent_dead ? 0 : parent_thread(job.parent, getpid());
    if (!job.parent_dead && job.parent > 0) {
        job.parent_pidfd = static_cast<int>(syscall(SYS_pidfd_open, job.parent, 0));
    }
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
    // (A child that changed meanwhile, the keeper stopped, say, is looked
    // at as the launcher begins to watch the program.)
    signalfd_siginfo info{};
    while (next_signal(&info)) {
        const int number = static_cast<int>(info.ssi_signo);
        if (parents_death(info)) {
            pass_on_parents_death(program);
            continue;
        }
        const std::uint64_t waiting = signal_mask(program.pid, "SigPnd:") | signal_mask(program.pid, "ShdPnd:");
        if ((number == SIGCHLD && info.ssi_code > 0) || sent_to_the_group(info, program.keeper_channel) ||
            in_mask(waiting, number)) {
            continue;
        }
        relay(program, info);
    }
    return 0;
}

Ending watch_program(Program *program)
{
    int status = 0;
    // What changed among the children before the launcher began to watch
    // (the keeper stopped as the program started, say), and what a SIGCHLD
    // taken with a stop tells, is looked at before the next wait.
    bool children = true;
    // The program's end, as the keeper told it, which then ends (for the
    // launcher to reap) or stays for what the program left running.
    bool ended = false;
    for (;;) {
        if (children && look_at_children(program, &status)) {
            return {true, status, {}};
        }
        children = false;
        // (A signal left unsettled by the keeper's word, settled before the
        // launcher waits.)
        (void)settle_the_rest(program->keeper_channel);
        pollfd watched[2] = {{job.signals, POLLIN, 0}, {program->keeper_channel, POLLIN, 0}};
        if (poll(watched, program->keeper_channel >= 0 ? 2 : 1, -1) < 0) {
            continue;
        }
        take_waiting_signals(*program, &children);
        if (children && look_at_children(program, &status)) {
            return {true, status, {}};
        }
        children = false;
        if (program->keeper_channel < 0 || watched[1].revents == 0) {
            continue;
        }
        // Every report that waits, in order: the last of the program's
        // states counts, so that a stop already followed by its going on is
        // no stop.
        int stop = 0;
        for (pollfd more{program->keeper_channel, POLLIN, 0}; program->keeper_channel >= 0 && poll(&more, 1, 0) > 0;) {
            const Message report = receive_message(program->keeper_channel);
            switch (report.kind) {
            case Kind::running:
                hold_only_the_job(*program);
                break;
            case Kind::stopped:
                stop = ended ? 0 : report.value;
                break;
            case Kind::continued:
                stop = 0;
                job.stop_as = 0;
                break;
            case Kind::ended:
                ended = true;
                status = report.value;
                break;
            case Kind::staying:
                // A keeper stopped meanwhile by another process goes on, to
                // answer what the program left running.
                if (process_state(program->keeper) == 'T') {
                    (void)kill(program->keeper, SIGCONT);
                }
                return {true, status, {}};
            case Kind::to_parent:
                pass_to_parent(report.value);
                break;
            case Kind::none:
                // The keeper is gone: ended after the program, or killed,
                // and then the program comes to the launcher, which watches
                // it as its own child from now on; a program's process that
                // had not run the program yet says so itself.
                (void)close(program->keeper_channel);
                program->keeper_channel = -1;
                if (ended) {
                    reap_keeper(program->keeper);
                    return {true, status, {}};
                }
                if (!job.running) {
                    hold_only_the_job(*program);
                }
                if (look_at_children(program, &status)) {
                    return {true, status, {}};
                }
                break;
            default:
                return {false, 0, report};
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

void let_go(const Program &program)
{
    if (job.witness > 0) {
        (void)kill(job.witness, SIGKILL);
        (void)waitpid(job.witness, nullptr, 0);
        job.witness = -1;
    }
    if (program.keeper > 0) {
        reap_keeper(program.keeper);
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
        // The program's core, where one was written, is the program's: the
        // launcher writes none of its own.
        (void)prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
        (void)signal(number, SIG_DFL);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, number);
        (void)pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
        (void)raise(number);
        // PID 1 of a namespace ignores its own signals.
        fault_as(number);
        _exit(128 + number);
    }
    (void)std::fflush(nullptr);
    _exit(WEXITSTATUS(status));
}

}  // namespace launcher
