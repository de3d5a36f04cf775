// schedinfo-emulate: runs a program with Linux system call 377 answered as
// its options say, for the program and every process it starts, however
// each was linked and however it enters the kernel. The other way in to the
// emulated service (emulated_service.h), beside the preloaded
// libschedinfo_emulator.so, which stops at the dynamic linker.
//
//   schedinfo-emulate [--reply "W0 W1 W2 W3 W4" | --errno E | --script FILE]
//                     [--log FILE] [--] PROGRAM [ARGS...]
//
// The program runs as this process's child under a seccomp filter that sends
// call 377, and nothing else, to this process (user notification); every
// other system call goes straight to the kernel. This process answers each
// call: it writes a reply into the caller's memory, checks that the call is
// still waiting, and answers it; a call that no rule takes is passed on to
// the kernel. One process answers for the whole tree, so counts and the log
// are the run's. Its exit status is the program's, and a program ended by a
// signal ends it by the same signal. Its own failures are one line on
// standard error and the statuses of env, nice and timeout: 125 for a bad
// option or a kernel that cannot hand the call over, 126 for a program that
// cannot be run, 127 for one that is not found.

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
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

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "emulate_options.h"

namespace {

const std::uint32_t emulated_call = 377;

const int bad_setting = 125;
const int cannot_run = 126;
const int not_found = 127;

// The signals that, sent to the launcher, are meant for the program.
const int forwarded_signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2};

emulator::Service service;

// One line on standard error, then the exit status.
// NOLINTNEXTLINE(cert-dcl50-cpp): a parameter pack would give up the compiler's check of the format
[[noreturn]] __attribute__((format(printf, 2, 3))) void fail(int status, const char *format, ...)
{
    char line[1536];
    int used = std::snprintf(line, sizeof line, "schedinfo-emulate: ");
    va_list details;
    va_start(details, format);
    used += std::vsnprintf(line + used, sizeof line - static_cast<std::size_t>(used), format, details);
    va_end(details);
    const std::size_t length =
        used < static_cast<int>(sizeof line) - 1 ? static_cast<std::size_t>(used) : sizeof line - 2;
    line[length] = '\n';
    [[maybe_unused]] const ssize_t written = write(2, line, length + 1);
    std::exit(status);  // NOLINT(concurrency-mt-unsafe): the launcher has one thread
}

const char usage[] =
    "usage: schedinfo-emulate [--reply \"W0 W1 W2 W3 W4\" | --errno E | --script FILE] [--log FILE] [--] PROGRAM "
    "[ARGS...]\n"
    "Runs PROGRAM with Linux system call 377 answered as asked, for it and every process it starts.\n"
    "  --reply \"W0 W1 W2 W3 W4\"  succeed, with these five 64-bit words (decimal or 0x hexadecimal)\n"
    "  --errno E                 fail with -1 and errno E (a number from 1 to 4095, or a name: EPERM)\n"
    "  --script FILE             answer by FILE's rules, one a line: SELECTOR ANSWER [xN]\n"
    "  --log FILE                append \"SELECTOR STATUS ERRNO\" for every call (\"SELECTOR passed on\"\n"
    "                            for one that no rule takes, which goes on to the kernel)\n"
    "Exit status: PROGRAM's; 125 for a bad option or a kernel that cannot hand the call over,\n"
    "126 when PROGRAM cannot be run, 127 when it is not found. See schedinfo-emulate(1).\n";

// What the child tells the launcher before it becomes the program: that the
// filter is in place (with its listener attached), that it could not be
// put in place, or that the program could not be started.
enum class Stage : std::int32_t { filtered, filter_failed, exec_failed };

struct Report {
    Stage stage;
    std::int32_t error;
};

// The filter: call 377 of the x86-64 system-call table goes to the listener;
// everything else, the other tables' calls included, to the kernel.
int install_filter(int *listener)
{
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, emulated_call, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    // A waiting caller that a signal interrupts would have its call restarted
    // after it was answered, and answered twice; with this flag (Linux 5.19)
    // only a fatal signal interrupts it once the call is taken. Without it,
    // serve_call() gives back what an interrupted call was charged, and its
    // line in the log.
    unsigned long flags = SECCOMP_FILTER_FLAG_NEW_LISTENER | SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV;
    for (;;) {
        const long fd = syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, &program);
        if (fd >= 0) {
            *listener = static_cast<int>(fd);
            return 0;
        }
        if (errno == EINVAL && (flags & SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV) != 0) {
            flags &= ~static_cast<unsigned long>(SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV);
        } else if (errno == EACCES && prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) == 0) {
            // Without the privilege to filter, a process may still filter
            // itself once it has given up gaining privileges through exec.
            if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
                return errno;
            }
        } else {
            return errno;
        }
    }
}

void send_report(int channel, Stage stage, int error, int listener)
{
    Report report{stage, error};
    iovec data{&report, sizeof report};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (listener >= 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr *header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &listener, sizeof listener);
    }
    while (sendmsg(channel, &message, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
}

// The child: puts the filter in place, hands its listener to the launcher,
// and becomes the program, with the signal mask and dispositions it would
// have had without the launcher.
[[noreturn]] void become_program(int channel, char *const argv[], const sigset_t &mask,
                                 const struct sigaction &child_action)
{
    (void)sigaction(SIGCHLD, &child_action, nullptr);
    (void)pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    int listener = -1;
    if (const int error = install_filter(&listener); error != 0) {
        send_report(channel, Stage::filter_failed, error, -1);
        _exit(bad_setting);
    }
    send_report(channel, Stage::filtered, 0, listener);
    (void)close(listener);
    execvp(argv[0], argv);
    const int error = errno;
    send_report(channel, Stage::exec_failed, error, -1);
    _exit(error == ENOENT ? not_found : cannot_run);
}

// One report from the child: false at the end of the stream (the child
// became the program, or died).
bool receive_report(int channel, Report *report, int *listener)
{
    iovec data{report, sizeof *report};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t got = 0;
    while ((got = recvmsg(channel, &message, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
    }
    if (got != static_cast<ssize_t>(sizeof *report)) {
        return false;
    }
    for (cmsghdr *header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS) {
            std::memcpy(listener, CMSG_DATA(header), sizeof *listener);
        }
    }
    return true;
}

const char *error_name(int error)
{
    const char *name = strerrorname_np(error);
    return name != nullptr ? name : "?";
}

// Why the filter could not be put in place, for the one line that says so.
[[noreturn]] void fail_filter(int error)
{
    const char *const preload = "the preload, libschedinfo_emulator.so, still serves here";
    if (error == EBUSY) {
        fail(bad_setting,
             "cannot supervise call 377: this process is already under a supervisor of system calls (EBUSY: "
             "schedinfo-emulate does not nest, in itself or in a sandbox that supervises); %s",
             preload);
    }
    if (error == EINVAL || error == ENOSYS) {
        fail(bad_setting,
             "cannot supervise call 377: this kernel cannot hand system calls to a supervisor (%s: seccomp user "
             "notification needs Linux 5.0 or later); %s",
             error_name(error), preload);
    }
    fail(bad_setting, "cannot supervise call 377: the kernel refused (%s: %s); %s", error_name(error),
         strerrordesc_np(error) != nullptr ? strerrordesc_np(error) : "unknown error", preload);
}

// Buffers for one notification and its answer, as large as this kernel
// makes them (newer kernels may add fields).
alignas(std::uint64_t) unsigned char notification_buffer[512];
alignas(std::uint64_t) unsigned char response_buffer[512];
seccomp_notif_sizes sizes;

bool send_response(int listener)
{
    int result = 0;
    while ((result = ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, response_buffer)) < 0 && errno == EINTR) {
    }
    return result == 0;
}

// Takes one waiting call and answers it. The reply is written into the
// caller before the call is checked to be still waiting, and only then
// answered: a caller that went away meanwhile (and whose process id may
// since belong to another) gets nothing more. The call's line goes to the
// log before the answer, so that a caller that has its answer finds the line
// there. A call whose answer does not reach its caller is given back what it
// was charged, and its line is taken back, so that counts and the log stay
// exact when the kernel restarts it.
void serve_call(int listener)
{
    std::memset(notification_buffer, 0, sizes.seccomp_notif);
    if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, notification_buffer) != 0) {
        return;  // the caller went away before its call was taken
    }
    seccomp_notif notification{};
    std::memcpy(&notification, notification_buffer, sizeof notification);
    std::memset(response_buffer, 0, sizes.seccomp_notif_resp);
    seccomp_notif_resp response{};
    response.id = notification.id;
    const auto selector = static_cast<std::uint32_t>(notification.data.args[0]);
    emulator::Outcome outcome{};
    if (notification.data.nr == static_cast<int>(emulated_call) && notification.data.arch == AUDIT_ARCH_X86_64) {
        outcome =
            emulator::answer(service, selector, static_cast<pid_t>(notification.pid), notification.data.args[1], 0);
    }
    if (outcome.rule == nullptr) {
        response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    } else if (outcome.error != 0) {
        response.error = -outcome.error;
    } else {
        response.val = outcome.status;
    }
    std::memcpy(response_buffer, &response, sizeof response);
    if (outcome.rule != nullptr && ioctl(listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &notification.id) != 0) {
        emulator::refund(service, outcome.rule);
        return;
    }
    const emulator::LogLine line = outcome.rule == nullptr
                                       ? emulator::log_passed_on(service, selector)
                                       : emulator::log_answer(service, selector, outcome.status, outcome.error);
    if (!send_response(listener)) {
        emulator::refund(service, outcome.rule);
        emulator::withdraw(service, line);
    }
}

// Serves the program's calls until it ends; returns its wait status.
int serve(pid_t program, int listener, int signals)
{
    pollfd watched[2] = {{signals, POLLIN, 0}, {listener, POLLIN, 0}};
    for (;;) {
        if (poll(watched, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail(bad_setting, "cannot wait for calls: %s", strerrordesc_np(errno));
        }
        if ((watched[0].revents & POLLIN) != 0) {
            signalfd_siginfo info{};
            while (read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                if (info.ssi_signo == SIGCHLD) {
                    int status = 0;
                    if (waitpid(program, &status, WNOHANG) == program) {
                        return status;
                    }
                } else if (info.ssi_code != SI_KERNEL) {
                    // A terminal signals its whole foreground process group,
                    // the program included (the kernel sends those): only
                    // a signal sent to the launcher alone is passed on.
                    (void)kill(program, static_cast<int>(info.ssi_signo));
                }
            }
        }
        if ((watched[1].revents & POLLIN) != 0) {
            serve_call(listener);
        } else if ((watched[1].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
            // No process is left under the filter; the program's end is
            // still to be reaped.
            watched[1].fd = -1;
        }
    }
}

// Ends the launcher as the program ended.
[[noreturn]] void end_as(int status)
{
    if (WIFEXITED(status)) {
        std::exit(WEXITSTATUS(status));  // NOLINT(concurrency-mt-unsafe): the launcher has one thread
    }
    const int signal_number = WIFSIGNALED(status) ? WTERMSIG(status) : SIGKILL;
    // The program dumped its core if it was to; the launcher dumps none.
    const rlimit no_core{0, 0};
    (void)setrlimit(RLIMIT_CORE, &no_core);
    (void)signal(signal_number, SIG_DFL);
    sigset_t all;
    sigemptyset(&all);
    sigaddset(&all, signal_number);
    (void)pthread_sigmask(SIG_UNBLOCK, &all, nullptr);
    (void)kill(getpid(), signal_number);
    std::exit(128 + signal_number);  // NOLINT(concurrency-mt-unsafe): the launcher has one thread
}

}  // namespace

int main(int argc, char *argv[])
{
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
    emulator::Refusal refusal{};
    if (!emulator::set_up(options.values, emulator::option_names, &service, &refusal)) {
        fail(bad_setting, "%s", refusal.text);
    }
    if (syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0) {
        fail_filter(errno);
    }
    if (sizes.seccomp_notif > sizeof notification_buffer || sizes.seccomp_notif < sizeof(seccomp_notif) ||
        sizes.seccomp_notif_resp > sizeof response_buffer || sizes.seccomp_notif_resp < sizeof(seccomp_notif_resp)) {
        fail(bad_setting, "cannot supervise call 377: this kernel's notifications are of an unknown size");
    }

    // The signals the launcher waits for are blocked and read from a
    // descriptor; the program gets the mask and the disposition of SIGCHLD
    // that the launcher was started with.
    sigset_t waited;
    sigemptyset(&waited);
    sigaddset(&waited, SIGCHLD);
    for (const int s : forwarded_signals) {
        sigaddset(&waited, s);
    }
    sigset_t original_mask;
    struct sigaction child_action {};
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    if (sigaction(SIGCHLD, &default_action, &child_action) != 0 ||
        pthread_sigmask(SIG_BLOCK, &waited, &original_mask) != 0) {
        fail(bad_setting, "cannot set up its signals: %s", strerrordesc_np(errno));
    }
    const int signals = signalfd(-1, &waited, SFD_CLOEXEC | SFD_NONBLOCK);
    int channel[2];
    if (signals < 0 || socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, channel) != 0) {
        fail(bad_setting, "cannot set up: %s", strerrordesc_np(errno));
    }

    char **program_argv = argv + options.program;
    const pid_t program = fork();
    if (program < 0) {
        fail(cannot_run, "cannot start %s: %s", program_argv[0], strerrordesc_np(errno));
    }
    if (program == 0) {
        (void)close(channel[0]);
        (void)close(signals);
        become_program(channel[1], program_argv, original_mask, child_action);
    }
    (void)close(channel[1]);

    Report report{};
    int listener = -1;
    const bool filtered = receive_report(channel[0], &report, &listener);
    const bool started = filtered && report.stage == Stage::filtered && !receive_report(channel[0], &report, &listener);
    (void)close(channel[0]);
    if (!started) {
        int status = 0;
        while (waitpid(program, &status, 0) < 0 && errno == EINTR) {
        }
        if (!filtered) {
            end_as(status);  // the child died before it could say anything
        }
        if (report.stage == Stage::filter_failed) {
            fail_filter(report.error);
        }
        emulator::Problem shown{};
        emulator::quote(program_argv[0], std::strlen(program_argv[0]), &shown);
        fail(report.error == ENOENT ? not_found : cannot_run, "cannot run %s: %s", shown.text,
             strerrordesc_np(report.error) != nullptr ? strerrordesc_np(report.error) : "unknown error");
    }
    end_as(serve(program, listener, signals));
}
