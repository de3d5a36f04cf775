// The keeper, the program's parent and answerer (keeper.h).

#include "keeper.h"

#include <fcntl.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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

// The keeper's state.
struct Keeper {
    KeeperStart start{};
    pid_t program = -1;
    bool program_ended = false;
    bool program_stopped = false;
    bool launcher_may_lag = false;  // the program went on: the launcher must not stay stopped
    int signals = -1;               // a signalfd of what the keeper is sent
    // The limit on open descriptors the program gets: the launcher's, as it
    // was given it. The keeper takes the hard limit for itself, since each
    // answering thread opens the memory of the caller it answers.
    rlimit program_files{};
};
Keeper keeper;

// The program's process, from fork to exec: the filter, the listener to the
// keeper, and once the keeper answers calls, the signals and limits the
// launcher was given, and the program. It ends unrun without the go-ahead.
[[noreturn]] void become_program(int channel, char **argv)
{
    int listener = -1;
    if (const int error = install_filter(&listener); error != 0) {
        (void)send_message(channel, Message{Kind::filter_failed, error, 0, 0, 0, 0});
        write_coverage();
        _exit(bad_setting);
    }
    (void)send_message(channel, Message{Kind::listener, 0, 0, 0, 0, 0}, listener);
    (void)close(listener);
    if (receive_message(channel).kind != Kind::go_ahead) {
        write_coverage();
        _exit(cannot_run);
    }
    give_back_signals();
    (void)setrlimit(RLIMIT_NOFILE, &keeper.program_files);
    write_coverage();
    execvp(argv[0], argv);
    (void)send_message(channel, Message{Kind::exec_failed, errno, 0, 0, 0, 0});
    write_coverage();
    _exit(cannot_run);
}

void tell_launcher(Kind kind, int value, int fd = -1)
{
    (void)send_message(keeper.start.launcher_channel, Message{kind, value, keeper.program, 0, 0, 0}, fd);
}

// Before the program ran: says why to the launcher, reaps the program's
// process, and ends.
[[noreturn]] void give_up(Kind why, int error)
{
    tell_launcher(why, error);
    if (keeper.program > 0) {
        while (waitpid(keeper.program, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    write_coverage();
    _exit(0);
}

// Starts the program and its answering: once this returns, the program runs,
// and the launcher knows it.
void start_program()
{
    int channel[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, channel) != 0) {
        give_up(Kind::cannot_start, errno);
    }
    write_coverage();
    keeper.program = fork();
    if (keeper.program == 0) {
        (void)close(channel[0]);
        become_program(channel[1], keeper.start.argv);
    }
    const int forked = errno;
    (void)close(channel[1]);
    if (keeper.program < 0) {
        give_up(Kind::cannot_start, forked);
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
    tell_launcher(Kind::exists, 0, pidfd);
    if (pidfd >= 0) {
        (void)close(pidfd);
    }
    int listener = -1;
    const Message first = receive_message(channel[0], &listener);
    if (first.kind == Kind::filter_failed) {
        give_up(Kind::filter_failed, first.value);
    }
    if (first.kind != Kind::listener || listener < 0) {
        give_up(Kind::cannot_start, 0);
    }
    // The launcher gives its go-ahead once it tells what is sent to the job
    // from what is sent to it alone, and has handed the program's process
    // what came before; a launcher gone meanwhile (killed, or unable to
    // start its witness) takes the program with it. The answering threads
    // start only then, so that the launcher's processes are there before
    // any of them: under a limit on a user's processes, the first that
    // cannot start is always a thread, and the line says so.
    if (receive_message(keeper.start.launcher_channel).kind != Kind::go_ahead) {
        (void)kill(keeper.program, SIGKILL);
        give_up(Kind::cannot_start, 0);
    }
    (void)ioctl(listener, notif_set_flags, sync_wake_up);
    if (const int error = start_answering(keeper.start.service, listener); error != 0) {
        (void)close(channel[0]);  // (without the go-ahead the program's process ends, unrun)
        give_up(Kind::cannot_answer, error);
    }
    (void)send_message(channel[0], Message{Kind::go_ahead, 0, 0, 0, 0, 0});
    const Message result = receive_message(channel[0]);
    if (result.kind == Kind::exec_failed) {
        stop_answering(1000);
        give_up(Kind::exec_failed, result.value);
    }
    (void)close(channel[0]);
    tell_launcher(Kind::running, 0);
    // Out of the launcher's folder, with nothing of what it was started
    // with: what the program leaves running may outlive the launcher's
    // mounts, and a pipe the launcher was given ends with the program.
    keep_only({listener, keeper.start.service->log_fd, keeper.start.launcher_channel, keeper.signals});
    [[maybe_unused]] const int moved = chdir("/");
    let_answers_go();
}

// The keeper's end, once no process is left to answer.
[[noreturn]] void leave()
{
    stop_answering(1000);
    write_coverage();
    _exit(0);
}

// Whether the keeper has no child left: then no process is left under the
// filter, for every process of the tree comes to it.
bool no_child_left()
{
    siginfo_t info{};
    return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD;
}

// A child of the keeper changed: the program stopped, went on or ended (each
// told to the launcher, which stops, goes on and ends with it), or another
// process of the tree, which came to the keeper as an orphan, ended.
void look_at_children()
{
    for (;;) {
        siginfo_t info{};
        if (waitid(P_ALL, 0, &info, WEXITED | WSTOPPED | WCONTINUED | WNOHANG) != 0 || info.si_pid == 0) {
            return;
        }
        if (info.si_pid != keeper.program) {
            continue;
        }
        if (info.si_code == CLD_STOPPED) {
            keeper.program_stopped = true;
            tell_launcher(Kind::stopped, info.si_status);
        } else if (info.si_code == CLD_CONTINUED) {
            keeper.program_stopped = false;
            keeper.launcher_may_lag = true;
            tell_launcher(Kind::continued, 0);
            (void)kill(keeper.start.launcher, SIGCONT);
        } else if (info.si_code == CLD_EXITED || info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) {
            keeper.program_ended = true;
            const int status = info.si_code == CLD_EXITED ? (info.si_status & 0xff) << 8
                                                          : info.si_status | (info.si_code == CLD_DUMPED ? 0x80 : 0);
            // Where nothing of the tree is left, the keeper ends first, for
            // the launcher to reap it: the program's time, which the keeper
            // took in when it reaped it, then counts in the launcher's, as
            // a shell's time and the like show it, and no keeper is left for
            // an init that does not reap.
            const bool leaving = no_child_left();
            (void)send_message(keeper.start.launcher_channel,
                               Message{Kind::ended, status, keeper.program, leaving ? 1 : 0, 0, 0});
            // A launcher stopped with the program goes on, to end.
            (void)kill(keeper.start.launcher, SIGCONT);
            if (leaving) {
                leave();
            }
        }
    }
}

// The signals sent to the keeper: a child's change, or a signal that the
// program sent its parent, which goes on to the launcher.
void take_signals_sent()
{
    signalfd_siginfo infos[16];
    ssize_t got = 0;
    while ((got = read(keeper.signals, infos, sizeof infos)) > 0) {
        for (std::size_t k = 0; k < static_cast<std::size_t>(got) / sizeof infos[0]; ++k) {
            const signalfd_siginfo &info = infos[k];
            const bool sent = info.ssi_code == SI_USER || info.ssi_code == SI_QUEUE || info.ssi_code == SI_TKILL;
            if (info.ssi_signo == SIGCHLD && !sent) {
                look_at_children();
            } else if (sent && static_cast<pid_t>(info.ssi_pid) == keeper.program && !keeper.program_ended) {
                tell_launcher(Kind::to_parent, static_cast<int>(info.ssi_signo));
            }
        }
    }
}

// The keeper's life once the program runs, until no process is left.
[[noreturn]] void keep()
{
    while (!(keeper.program_ended && no_child_left())) {
        const int channel = keeper.start.launcher_channel;
        pollfd watched[2] = {{keeper.signals, POLLIN, 0}, {channel, POLLIN, 0}};
        const bool look_again = keeper.launcher_may_lag && channel >= 0;
        const int ready = poll(watched, channel >= 0 ? 2 : 1, look_again ? look_again_milliseconds : -1);
        if (ready == 0) {
            // A launcher stopped while the program runs goes on too; one
            // that runs needs no more looks.
            if (process_state(keeper.start.launcher) == 'T' && !keeper.program_stopped && !keeper.program_ended) {
                (void)kill(keeper.start.launcher, SIGCONT);
            } else {
                keeper.launcher_may_lag = false;
            }
            continue;
        }
        if (channel >= 0 && watched[1].revents != 0) {
            // The launcher is gone: killed, for it ends only after the
            // program. The program goes with it, as it would go killed.
            (void)close(channel);
            keeper.start.launcher_channel = -1;
            if (!keeper.program_ended) {
                (void)kill(keeper.program, SIGKILL);
            }
        }
        take_signals_sent();
    }
    leave();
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
