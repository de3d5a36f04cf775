// schedinfo-emulate: runs a program with Linux system call 377 answered as
// its options say, for the program and every process it starts, however
// each was linked and however it enters the kernel. The other way in to the
// emulated service (service.h), beside the preloaded
// libschedinfo_emulator.so, which stops at the dynamic linker.
//
//   schedinfo-emulate [--reply "W0 W1 W2 W3 W4" | --errno E | --script FILE]
//                     [--log FILE] [--] PROGRAM [ARGS...]
//
// The launcher puts itself under a seccomp filter that hands call 377, and
// nothing else, to a listener (user notification), and becomes the program,
// as env and nice do: the program keeps the launcher's process id, parent,
// process group, standard streams and signals, so its exit status, a death by
// a signal, a signal sent to it or to its group, and a terminal's ^C are its
// own without anyone passing them on. Before that it starts the supervisor,
// which takes the listener and answers every call of the program's tree: it
// writes a reply into the caller's memory, checks that the call is still
// waiting, and answers it; a call that no rule takes is passed on to the
// kernel. The supervisor leaves the launcher's session and streams and is no
// child of the program's; one supervisor answers for the whole tree, so
// counts and the log are the run's, and it goes when no process of the tree
// is left. The launcher's own failures are one line on standard error with
// the statuses of env, nice and timeout: 125 for a bad option or a kernel
// that cannot hand the call over, 126 for a program that cannot be run, 127
// for one that is not found.

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "launcher_options.h"

#ifdef SCHEDINFO_COVERAGE
// gcov writes its counts at exit, which neither exec nor _exit runs.
extern "C" void __gcov_dump();  // NOLINT(bugprone-reserved-identifier): gcov's own
#endif

namespace {

// Writes the coverage counts of a coverage build, before the process becomes
// another or leaves without exit().
void write_coverage()
{
#ifdef SCHEDINFO_COVERAGE
    __gcov_dump();
#endif
}

const std::uint32_t emulated_call = 377;

const int bad_setting = 125;
const int cannot_run = 126;
const int not_found = 127;

emulator::Service service;

const char *error_name(int error)
{
    const char *name = strerrorname_np(error);
    return name != nullptr ? name : "?";
}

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

// Why the filter could not be put in place, in the one line that says so.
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
         emulator::describe(error), preload);
}

// Puts the calling process under the filter: call 377 of the x86-64
// system-call table goes to the listener; everything else, the other tables'
// calls included, to the kernel. 0, or the error.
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
    // line in the log, but a call interrupted as its answer is sent is lost
    // to the kernel and restarted.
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

// What passes over the channel: one byte, and beside it room for the
// listener's descriptor.
struct Envelope {
    char byte;
    iovec data;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr message;
};

void open_envelope(Envelope *envelope)
{
    *envelope = Envelope{};
    envelope->byte = 'L';
    envelope->data = {&envelope->byte, 1};
    envelope->message.msg_iov = &envelope->data;
    envelope->message.msg_iovlen = 1;
    envelope->message.msg_control = envelope->control;
    envelope->message.msg_controllen = sizeof envelope->control;
}

// Hands the listener over the channel.
bool send_listener(int channel, int listener)
{
    Envelope envelope;
    open_envelope(&envelope);
    cmsghdr *header = CMSG_FIRSTHDR(&envelope.message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &listener, sizeof listener);
    ssize_t sent = 0;
    while ((sent = sendmsg(channel, &envelope.message, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
    }
    return sent == 1;
}

// The listener from the channel, or -1 when the launcher went without
// sending it.
int receive_listener(int channel)
{
    Envelope envelope;
    open_envelope(&envelope);
    ssize_t got = 0;
    while ((got = recvmsg(channel, &envelope.message, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
    }
    int listener = -1;
    for (cmsghdr *header = got == 1 ? CMSG_FIRSTHDR(&envelope.message) : nullptr; header != nullptr;
         header = CMSG_NXTHDR(&envelope.message, header)) {
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS) {
            std::memcpy(&listener, CMSG_DATA(header), sizeof listener);
        }
    }
    return listener;
}

// Buffers for one notification and its answer, as large as this kernel
// makes them (newer kernels may add fields).
alignas(std::uint64_t) unsigned char notification_buffer[512];
alignas(std::uint64_t) unsigned char response_buffer[512];
seccomp_notif_sizes sizes;

bool still_waiting(int listener, std::uint64_t id)
{
    return ioctl(listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &id) == 0;
}

bool send_response(int listener, const seccomp_notif_resp &response)
{
    std::memset(response_buffer, 0, sizes.seccomp_notif_resp);
    std::memcpy(response_buffer, &response, sizeof response);
    int result = 0;
    while ((result = ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, response_buffer)) < 0 && errno == EINTR) {
    }
    return result == 0;
}

// Answers a call as the outcome says, its line in the log first, so that a
// caller that has its answer finds the line there; a line whose answer did
// not reach its caller is taken back. false when the caller got no answer.
bool send_answer(int listener, std::uint64_t id, std::uint32_t selector, const emulator::Outcome &outcome)
{
    seccomp_notif_resp response{};
    response.id = id;
    if (outcome.rule == nullptr) {
        response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    } else if (outcome.error != 0) {
        response.error = -outcome.error;
    } else {
        response.val = outcome.status;
    }
    emulator::LogLine line = outcome.rule == nullptr
                                 ? emulator::log_passed_on(service, selector)
                                 : emulator::log_answer(service, selector, outcome.status, outcome.error);
    if (send_response(listener, response)) {
        return true;
    }
    emulator::withdraw(service, line);
    if (errno == EINVAL && outcome.rule == nullptr) {
        // Before Linux 5.5 a call cannot be passed on: it gets what a kernel
        // without the call answers.
        response.flags = 0;
        response.error = -ENOSYS;
        line = emulator::log_answer(service, selector, -1, ENOSYS);
        if (send_response(listener, response)) {
            return true;
        }
        emulator::withdraw(service, line);
    }
    return false;
}

// Takes one waiting call and answers it. The call is checked to be still
// waiting before the reply is written into its caller and again after, and
// only then answered: a caller that went away meanwhile (and whose process
// id may since belong to another) gets nothing more. A call whose answer
// does not reach its caller is given back what it was charged, so that the
// counts stay exact when the kernel restarts it.
void serve_call(int listener)
{
    std::memset(notification_buffer, 0, sizes.seccomp_notif);
    if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, notification_buffer) != 0) {
        return;  // the caller went away before its call was taken
    }
    seccomp_notif notification{};
    std::memcpy(&notification, notification_buffer, sizeof notification);
    if (!still_waiting(listener, notification.id)) {
        return;
    }
    const auto selector = static_cast<std::uint32_t>(notification.data.args[0]);
    emulator::Outcome outcome{};
    if (notification.data.nr == static_cast<int>(emulated_call) && notification.data.arch == AUDIT_ARCH_X86_64) {
        outcome =
            emulator::answer(service, selector, static_cast<pid_t>(notification.pid), notification.data.args[1], 0);
    }
    if (outcome.rule != nullptr && !still_waiting(listener, notification.id)) {
        emulator::refund(service, outcome.rule);
        return;
    }
    if (!send_answer(listener, notification.id, selector, outcome)) {
        emulator::refund(service, outcome.rule);
    }
}

// Whether the running kernel is at least major.minor.
bool kernel_at_least(long major, long minor)
{
    utsname names{};
    if (uname(&names) != 0) {
        return false;
    }
    char *rest = nullptr;
    const long running_major = std::strtol(names.release, &rest, 10);
    const long running_minor = *rest == '.' ? std::strtol(rest + 1, nullptr, 10) : 0;
    return running_major > major || (running_major == major && running_minor >= minor);
}

// The supervisor: a process of its own, out of the launcher's session and
// without its streams, so that nothing meant for the program (a terminal's
// ^C, a signal to its process group, the end of its output) touches it. It
// takes the listener and answers calls until no process is left under the
// filter: the kernel reports that (from Linux 5.8) as the listener hanging
// up; before, the supervisor goes when the program does.
[[noreturn]] void supervise(int channel, pid_t program)
{
    (void)setsid();
    (void)signal(SIGPIPE, SIG_IGN);
    const int nothing = open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd = 0; fd < 3 && nothing >= 0; ++fd) {
        (void)dup2(nothing, fd);
    }
    [[maybe_unused]] const int moved = chdir("/");
    const int listener = receive_listener(channel);
    if (listener < 0) {
        write_coverage();
        _exit(0);  // the launcher stopped before the program could start
    }
    // Of the launcher's descriptors it keeps the listener alone.
    const int kept = fcntl(listener, F_DUPFD_CLOEXEC, 3);
    if (kept < 0 || syscall(SYS_close_range, kept + 1, ~0U, 0) != 0) {
        for (int fd = 3; fd < 1024; ++fd) {
            if (fd != kept) {
                (void)close(fd);
            }
        }
    }
    (void)close(channel);
    (void)close(listener);
    pollfd watched[2] = {{kept, POLLIN, 0}, {-1, POLLIN, 0}};
    if (!kernel_at_least(5, 8)) {
        watched[1].fd = static_cast<int>(syscall(SYS_pidfd_open, program, 0));
    }
    for (;;) {
        if (poll(watched, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            write_coverage();
            _exit(1);
        }
        if ((watched[0].revents & POLLIN) != 0) {
            serve_call(kept);
        } else if ((watched[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0 || watched[1].revents != 0) {
            write_coverage();
            _exit(0);
        }
    }
}

// Starts the supervisor as a grandchild that leaves at once for the
// launcher's side, so that the program, which the launcher becomes, has no
// child it did not start.
void start_supervisor(int channel, int launcher_end)
{
    const pid_t launcher = getpid();
    const pid_t middle = fork();
    if (middle < 0) {
        fail(bad_setting, "cannot start its supervisor: %s", emulator::describe(errno));
    }
    if (middle == 0) {
        const pid_t supervisor = fork();
        if (supervisor == 0) {
            (void)close(launcher_end);
            supervise(channel, launcher);
        }
        _exit(supervisor < 0 ? 1 : 0);
    }
    int status = 0;
    while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    // (A launcher started with SIGCHLD ignored has its child reaped for it.)
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
        fail(bad_setting, "cannot start its supervisor");
    }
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

    int channel[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, channel) != 0) {
        fail(bad_setting, "cannot start its supervisor: %s", emulator::describe(errno));
    }
    // The supervisor first, so that the filter the launcher puts itself under
    // is not its own.
    start_supervisor(channel[1], channel[0]);
    (void)close(channel[1]);
    int listener = -1;
    if (const int error = install_filter(&listener); error != 0) {
        fail_filter(error);
    }
    if (!send_listener(channel[0], listener)) {
        fail(bad_setting, "cannot hand calls to its supervisor: %s", emulator::describe(errno));
    }
    (void)close(listener);
    (void)close(channel[0]);

    char **program = argv + options.program;
    write_coverage();
    execvp(program[0], program);
    const int error = errno;
    emulator::Problem shown{};
    emulator::quote(program[0], std::strlen(program[0]), &shown);
    fail(error == ENOENT ? not_found : cannot_run, "cannot run %s: %s", shown.text, emulator::describe(error));
}
