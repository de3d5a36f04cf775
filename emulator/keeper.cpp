// The keeper, the program's parent and answerer (keeper.h).
//
// Its life is one loop over what can change (keeper.h tells the start's
// steps): what it is sent (a child that changed, a signal from the
// program), the program's process's channel until its exec, the launcher's
// channel, and a thread that the answering could not start. It never waits
// on one of them alone, so that a program stopped or killed before its exec,
// a launcher gone at any point, or a program that signals its parent, never
// leaves it waiting for what cannot come.

#include "keeper.h"

#include <fcntl.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "answering.h"
#include "channel.h"
#include "failure.h"
#include "filter.h"
#include "process.h"
#include "signals.h"

namespace launcher {

namespace {

// The synchronous wake-up of Linux 6.6, which older headers lack: a call and
// its answer each wake the other on the processor they run on, rather than
// an idle one.
const unsigned long notif_set_flags = _IOW('!', 4, std::uint64_t);  // SECCOMP_IOCTL_NOTIF_SET_FLAGS
const std::uint64_t sync_wake_up = 1;                               // SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP

// How often the keeper looks whether the launcher stopped after the program
// had gone on again, which a continue that came between the two stops can
// leave it (the launcher stops by its own signal, which such a continue
// does not reach).
const int look_again_milliseconds = 20;

// How often it tries again to start an answering thread that could not
// start (under a limit on processes) while none takes calls.
const int retry_thread_milliseconds = 100;

// Where the program's start stands. The listener and the launcher's
// go-ahead may come in either order; calls are answered once both came.
enum class Stage : std::uint8_t {
    starting,  // the program's process puts itself under the filter
    exec,      // calls are answered; the program's process runs the program
    running,
};

// The keeper's state.
struct Keeper {
    KeeperStart start{};
    Stage stage = Stage::starting;
    pid_t program = -1;
    int program_channel = -1;  // the keeper's end of the channel to the program's process, until its exec
    int listener = -1;
    bool launcher_said_go = false;
    int launcher_pidfd = -1;  // the launcher's signals go by it: its process id may be another's by then
    bool program_ended = false;
    bool program_stopped = false;
    bool launcher_may_lag = false;  // the program went on: the launcher must not stay stopped
    bool thread_wanted = false;     // an answering thread could not start, while none takes calls
    int signals = -1;               // a signalfd of what the keeper is sent
    // The limit on open descriptors the program gets: the launcher's, as it
    // was given it. The keeper takes the hard limit for itself, since each
    // answering thread opens the memory of the caller it answers.
    rlimit program_files{};
};
Keeper keeper;

// The program's parent thread: the thread of the keeper's that forks the
// program's process, and so the thread whose end the kernel tells a program
// that asked for a signal at its parent's death (PR_SET_PDEATHSIG). It waits
// until the launcher's parent dies, which without the launcher would be the
// program's parent, and then ends: the program gets its signal, and its
// parent is still the keeper, another of whose threads takes it.
struct Parent {
    pthread_t thread{};
    bool started = false;
    int child_end = -1;  // the program's process's end of its channel
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
    bool forked = false;  // (these three under lock)
    int error = 0;
    bool may_end = false;
};
Parent parent;

// The program's process, from fork to exec: the filter, the listener to the
// keeper, and once the keeper answers calls, the signals and limits the
// launcher was given, and the program. It ends unrun without the go-ahead:
// killed by a keeper that gives up, or, where the keeper is gone (killed),
// by itself, with the line that says so.
[[noreturn]] void become_program(int channel, char **argv)
{
    const Plan &plan = *keeper.start.plan;
    const bool under_another = under_a_filter();
    int listener = -1;
    if (const int error = install_filter(plan, &listener); error != 0) {
        (void)send_message(channel, Message{Kind::filter_failed, error, 0, 0, 0, 0});
        write_coverage();
        _exit(bad_setting);
    }
    // Another filter that answers some of those calls first would leave
    // them unanswered by the launcher, silently.
    std::uint32_t selector = 0;
    if (const int answer = under_another ? overriding_answer(plan, listener, &selector) : 0; answer != 0) {
        (void)send_message(channel, Message{Kind::overridden, answer, 0, static_cast<int>(selector), 0, 0});
        write_coverage();
        _exit(bad_setting);
    }
    (void)send_message(channel, Message{Kind::listener, 0, 0, 0, 0, 0}, listener);
    (void)close(listener);
    if (receive_message(channel).kind != Kind::go_ahead) {
        say("cannot start the program: its keeper, which answers its calls, is gone");
        write_coverage();
        _exit(bad_setting);
    }
    give_back_signals();
    (void)setrlimit(RLIMIT_NOFILE, &keeper.program_files);
    write_coverage();
    execvp(argv[0], argv);
    (void)send_message(channel, Message{Kind::exec_failed, errno, 0, 0, 0, 0});
    write_coverage();
    _exit(cannot_run);
}

void *be_parent(void * /*unused*/)
{
    write_coverage();
    const pid_t pid = fork();
    if (pid == 0) {
        (void)close(keeper.program_channel);
        become_program(parent.child_end, keeper.start.argv);
    }
    const int error = errno;
    pthread_mutex_lock(&parent.lock);
    keeper.program = pid;
    parent.error = error;
    parent.forked = true;
    pthread_cond_broadcast(&parent.changed);
    while (!parent.may_end) {
        pthread_cond_wait(&parent.changed, &parent.lock);
    }
    pthread_mutex_unlock(&parent.lock);
    return nullptr;
}

// The launcher's parent died: the program's parent thread ends.
void end_parent_thread()
{
    if (!parent.started) {
        return;
    }
    pthread_mutex_lock(&parent.lock);
    parent.may_end = true;
    pthread_cond_broadcast(&parent.changed);
    pthread_mutex_unlock(&parent.lock);
    (void)pthread_join(parent.thread, nullptr);
    parent.started = false;
}

void tell_launcher(Kind kind, int value, int code = 0, int fd = -1)
{
    if (keeper.start.launcher_channel >= 0) {
        (void)send_message(keeper.start.launcher_channel, Message{kind, value, keeper.program, code, 0, 0}, fd);
    }
}

// SIGCONT to the launcher, by its pidfd where there is one; by its process
// id only while it is the keeper's parent, and so alive, before Linux 5.3.
void continue_launcher()
{
    if (keeper.launcher_pidfd >= 0) {
        (void)syscall(SYS_pidfd_send_signal, keeper.launcher_pidfd, SIGCONT, nullptr, 0);
    } else if (getppid() == keeper.start.launcher) {
        (void)kill(keeper.start.launcher, SIGCONT);
    }
}

// Before the program ran: says why to the launcher, ends the program's
// process and reaps it, and ends.
[[noreturn]] void give_up(Kind why, int error, int code = 0)
{
    if (keeper.stage != Stage::starting) {
        stop_answering(1000);
    }
    tell_launcher(why, error, code);
    if (keeper.program > 0) {
        (void)kill(keeper.program, SIGKILL);
        while (waitpid(keeper.program, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    write_coverage();
    _exit(0);
}

// The keeper's end, once no process is left to answer: with its threads
// ended, the program's parent among them, whose work is done (the thread
// sanitizer's runtime would wait a second at the exit of a process with
// threads still running).
[[noreturn]] void leave()
{
    if (keeper.stage != Stage::starting) {
        stop_answering(1000);
    }
    end_parent_thread();
    write_coverage();
    _exit(0);
}

// Starts the program's process, from the parent thread, and tells the
// launcher that it is there.
void start_program()
{
    int channel[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, channel) != 0) {
        give_up(Kind::cannot_start, errno);
    }
    keeper.program_channel = channel[0];
    parent.child_end = channel[1];
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, std::size_t{256} << 10);
    const int error = pthread_create(&parent.thread, &attributes, be_parent, nullptr);
    pthread_attr_destroy(&attributes);
    if (error != 0) {
        give_up(Kind::cannot_start, error);
    }
    parent.started = true;
    pthread_mutex_lock(&parent.lock);
    while (!parent.forked) {
        pthread_cond_wait(&parent.changed, &parent.lock);
    }
    pthread_mutex_unlock(&parent.lock);
    (void)close(channel[1]);
    if (keeper.program < 0) {
        give_up(Kind::cannot_start, parent.error);
    }
    // Out of the launcher's session, and so out of its job, before the
    // program can run: a stop sent to the job must stop the program and the
    // launcher, never the keeper, which answers for them and sees the
    // program end. What the program leaves running may outlive the
    // launcher's terminal too.
    (void)setsid();
    // A pidfd of the program, by which the launcher relays signals to it
    // whatever becomes of its process id (Linux 5.3).
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, keeper.program, 0));
    tell_launcher(Kind::exists, 0, 0, pidfd);
    if (pidfd >= 0) {
        (void)close(pidfd);
    }
}

// Once the listener and the launcher's go-ahead have both come: calls are
// answered, and the program's process may run the program. The answering
// threads start only now, so that the launcher's processes are there before
// any of them: under a limit on a user's processes, the first that cannot
// start is always a thread, and the line says so.
void begin_answering()
{
    (void)ioctl(keeper.listener, notif_set_flags, sync_wake_up);
    keeper.stage = Stage::exec;
    if (const int error = start_answering(keeper.start.service, keeper.listener); error != 0) {
        give_up(Kind::cannot_answer, error);
    }
    // From here on a launcher that is killed is seen as its channel closes,
    // and the keeper ends the program.
    (void)prctl(PR_SET_PDEATHSIG, 0, 0, 0, 0);
    (void)send_message(keeper.program_channel, Message{Kind::go_ahead, 0, 0, 0, 0, 0});
}

// The program runs: the launcher is told, the taken calls go, and the
// keeper lets go of what it was started with. Out of the launcher's folder,
// with nothing of what it was started with: what the program leaves running
// may outlive the launcher's mounts, and a pipe the launcher was given ends
// with the program.
void settle()
{
    keeper.stage = Stage::running;
    tell_launcher(Kind::running, 0);
    keep_only({keeper.listener, keeper.start.service->log_fd, keeper.start.launcher_channel, keeper.signals,
               keeper.launcher_pidfd, thread_wanted()});
    [[maybe_unused]] const int moved = chdir("/");
    let_answers_go();
}

// What the program's process says, until its exec.
void take_program_message()
{
    int fd = -1;
    const Message message = receive_message(keeper.program_channel, &fd);
    switch (message.kind) {
    case Kind::listener:
        if (fd < 0 || keeper.listener >= 0) {
            give_up(Kind::cannot_start, 0);
        }
        keeper.listener = fd;
        if (keeper.launcher_said_go) {
            begin_answering();
        }
        return;
    case Kind::filter_failed:
    case Kind::overridden:
        give_up(message.kind, message.value, message.code);
    case Kind::exec_failed:
        give_up(Kind::exec_failed, message.value);
    case Kind::none:
        // A successful exec closes the channel, and so does the end of the
        // program's process before it, whose end comes as a child's.
        (void)close(keeper.program_channel);
        keeper.program_channel = -1;
        if (keeper.stage == Stage::exec) {
            settle();
        }
        return;
    default:
        give_up(Kind::cannot_start, 0);
    }
}

// What the launcher says: the go-ahead, its parent's death; and its end,
// which takes the program along, as it would go killed.
void take_launcher_message()
{
    const Message message = receive_message(keeper.start.launcher_channel);
    if (message.kind == Kind::go_ahead) {
        keeper.launcher_said_go = true;
        if (keeper.listener >= 0 && keeper.stage == Stage::starting) {
            begin_answering();
        }
    } else if (message.kind == Kind::parent_died) {
        end_parent_thread();
    } else if (message.kind == Kind::none) {
        // The launcher ends only after the program, unless killed.
        (void)close(keeper.start.launcher_channel);
        keeper.start.launcher_channel = -1;
        if (!keeper.program_ended) {
            (void)kill(keeper.program, SIGKILL);
        }
    }
}

// Whether the keeper has no child left: then no process is left under the
// filter, for every process of the tree comes to it.
bool no_child_left()
{
    siginfo_t info{};
    return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD;
}

// The program ended: the launcher is told how before the keeper reaps it,
// so that a keeper killed in between leaves the program's end to the
// launcher, to which the program then comes as to its subreaper. Where
// nothing of the tree is left, the keeper then ends, for the launcher to reap
// it: the program's time, which the keeper took in when it reaped it, then
// counts in the launcher's, as a shell's time and the like show it, and no
// keeper is left for an init that does not reap. Otherwise it says that it
// stays, for what the program left running.
void end_of_program(const siginfo_t &info)
{
    keeper.program_ended = true;
    const int status = info.si_code == CLD_EXITED ? (info.si_status & 0xff) << 8
                                                  : info.si_status | (info.si_code == CLD_DUMPED ? 0x80 : 0);
    tell_launcher(Kind::ended, status);
    siginfo_t reaped{};
    while (waitid(P_PID, static_cast<id_t>(keeper.program), &reaped, WEXITED) != 0 && errno == EINTR) {
    }
    // A launcher stopped with the program goes on, to end.
    continue_launcher();
    if (no_child_left()) {
        leave();
    }
    tell_launcher(Kind::staying, 0);
}

// A child of the keeper changed: the program stopped, went on or ended (each
// told to the launcher, which stops, goes on and ends with it), or another
// process of the tree, which came to the keeper as an orphan, ended.
void look_at_children()
{
    // The exec closed the channel before the program could end: the end
    // of a program that ran comes after its "running".
    if (keeper.program_channel >= 0) {
        pollfd channel{keeper.program_channel, POLLIN, 0};
        if (poll(&channel, 1, 0) > 0) {
            take_program_message();
        }
    }
    for (;;) {
        siginfo_t info{};
        if (waitid(P_ALL, 0, &info, WEXITED | WSTOPPED | WCONTINUED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) {
            return;
        }
        const bool ended = info.si_code == CLD_EXITED || info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED;
        if (info.si_pid == keeper.program && ended) {
            end_of_program(info);
            continue;
        }
        // The change taken. The program's end is never taken here: one
        // that came since the first look is seen by the next, and told
        // before it is reaped.
        const pid_t changed = info.si_pid;
        const int kinds = changed == keeper.program ? WSTOPPED | WCONTINUED : WEXITED | WSTOPPED | WCONTINUED;
        info = siginfo_t{};
        if (waitid(P_PID, static_cast<id_t>(changed), &info, kinds | WNOHANG) != 0 || info.si_pid != keeper.program) {
            continue;
        }
        if (info.si_code == CLD_STOPPED) {
            keeper.program_stopped = true;
            tell_launcher(Kind::stopped, info.si_status);
        } else if (info.si_code == CLD_CONTINUED) {
            keeper.program_stopped = false;
            keeper.launcher_may_lag = true;
            tell_launcher(Kind::continued, 0);
            continue_launcher();
        }
    }
}

// The signals sent to the keeper: a signal that the program sent its
// parent goes on to the launcher; and on any SIGCHLD the keeper looks at
// its children, whoever sent it: one the program sent, and the kernel's
// for a child that changed meanwhile, are one while both wait.
void take_signals_sent()
{
    signalfd_siginfo infos[16];
    ssize_t got = 0;
    while ((got = read(keeper.signals, infos, sizeof infos)) > 0) {
        bool children = false;
        for (std::size_t k = 0; k < static_cast<std::size_t>(got) / sizeof infos[0]; ++k) {
            const signalfd_siginfo &info = infos[k];
            const bool sent = info.ssi_code == SI_USER || info.ssi_code == SI_QUEUE || info.ssi_code == SI_TKILL;
            if (sent && static_cast<pid_t>(info.ssi_pid) == keeper.program && !keeper.program_ended &&
                keeper.stage == Stage::running) {
                tell_launcher(Kind::to_parent, static_cast<int>(info.ssi_signo));
            }
            children = children || info.ssi_signo == SIGCHLD;
        }
        if (children) {
            look_at_children();
        }
    }
}

// A look at the launcher, some time after the program went on: a launcher
// stopped while the program runs goes on too; one that runs needs no more
// looks.
void look_at_launcher()
{
    if (keeper.start.launcher_channel >= 0 && process_state(keeper.start.launcher) == 'T' && !keeper.program_stopped &&
        !keeper.program_ended) {
        continue_launcher();
    } else {
        keeper.launcher_may_lag = false;
    }
}

// The keeper's life from the program's start until no process is left.
[[noreturn]] void keep()
{
    for (;;) {
        if (keeper.program_ended && no_child_left()) {
            leave();
        }
        pollfd watched[4] = {{keeper.signals, POLLIN, 0}};
        nfds_t count = 1;
        pollfd *program = nullptr;
        pollfd *launcher = nullptr;
        pollfd *wanted = nullptr;
        if (keeper.program_channel >= 0) {
            program = &watched[count++];
            *program = {keeper.program_channel, POLLIN, 0};
        }
        if (keeper.start.launcher_channel >= 0) {
            launcher = &watched[count++];
            *launcher = {keeper.start.launcher_channel, POLLIN, 0};
        }
        if (keeper.stage != Stage::starting) {
            wanted = &watched[count++];
            *wanted = {thread_wanted(), POLLIN, 0};
        }
        const bool look_again = keeper.launcher_may_lag && keeper.start.launcher_channel >= 0;
        const int timeout = keeper.thread_wanted ? retry_thread_milliseconds
                            : look_again         ? look_again_milliseconds
                                                 : -1;
        const int ready = poll(watched, count, timeout);
        if (ready < 0) {
            continue;
        }
        if (ready == 0) {
            if (look_again) {
                look_at_launcher();
            }
            if (keeper.thread_wanted) {
                keeper.thread_wanted = start_wanted_thread();
            }
            continue;
        }
        if (program != nullptr && program->revents != 0 && keeper.program_channel >= 0) {
            take_program_message();
        }
        if (launcher != nullptr && launcher->revents != 0) {
            take_launcher_message();
        }
        if (wanted != nullptr && wanted->revents != 0) {
            keeper.thread_wanted = start_wanted_thread();
        }
        if (watched[0].revents != 0) {
            take_signals_sent();
        }
    }
}

}  // namespace

pid_t start_keeper(const KeeperStart &start)
{
    write_coverage();
    const pid_t pid = fork();
    if (pid != 0) {
        return pid;
    }
    keeper.start = start;
    // Held here too, the launcher's end would keep the keeper waiting for a
    // launcher that is gone.
    (void)close(start.launchers_end);
    take_name("schedinfo-keeper");
    // Until the program may run, a launcher that is killed takes the keeper
    // with it, even one stopped meanwhile (SIGSTOP to it alone), which could
    // not see the launcher go; the program's process, unrun, then sees the
    // keeper go, and ends. From the go-ahead on, the keeper outlives the
    // launcher, to end the program or to answer what it leaves running.
    (void)prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    // A pidfd of the launcher, its parent, which is so alive when it is
    // taken: a launcher gone already leaves nothing to do.
    keeper.launcher_pidfd = static_cast<int>(syscall(SYS_pidfd_open, start.launcher, 0));
    if (getppid() != start.launcher) {
        write_coverage();
        _exit(0);
    }
    // Orphans of the program's tree come to the keeper, so that it stays
    // an ancestor of every process it answers.
    (void)prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    sigset_t every;
    sigfillset(&every);
    sigdelset(&every, wake_signal());
    keeper.signals = signalfd(-1, &every, SFD_NONBLOCK | SFD_CLOEXEC);
    if (keeper.signals < 0) {
        give_up(Kind::cannot_start, errno);
    }
    rlimit &files = keeper.program_files;
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        rlimit raised = files;
        raised.rlim_cur = raised.rlim_max;
        (void)setrlimit(RLIMIT_NOFILE, &raised);
    }
    // A log that cannot take a line loses it, rather than end the keeper.
    (void)signal(SIGPIPE, SIG_IGN);
    (void)signal(SIGXFSZ, SIG_IGN);
    start_program();
    keep();
}

}  // namespace launcher
