// schedinfo-emulate: runs a program with Linux system call 377 answered as
// its options say, for the program and every process it starts, however
// each was linked and however it enters the kernel. The other way in to the
// emulated service (service.h), beside the preloaded libschedinfo_emulator.so,
// which stops at the dynamic linker.
//
//   schedinfo-emulate [--reply "W0 W1 W2 W3 W4" | --errno E | --script FILE]
//                     [--log FILE] [--] PROGRAM [ARGS...]
//
// The program runs as the launcher's child, under a seccomp filter that
// hands call 377 to a listener (user notification), and the launcher
// answers every call of the program's tree from threads of its own (and,
// asked for replies, lets every exec go on, counted: see Handle). It is
// their parent, or further up, on purpose: where only a process's ancestors
// may write into it (Yama's ptrace_scope 1, Ubuntu's default), the launcher
// still can. A reply goes through the caller's /proc/TID/mem, opened before
// the call is checked to be still waiting, so that it lands in the caller's
// memory or nowhere, whatever became of the thread id meanwhile.
//
// In return the launcher owes its caller what exec gave for free: it ends as
// the program ends (its exit status, or death by the same signal); signals
// sent to it, or to its process group, are relayed to the program's group,
// once; the program's group has the terminal while the launcher would, so
// that ^C, ^\ and ^Z reach it as from a shell, and a stopped program stops
// the launcher too, for the shell's fg and bg. The program dies with the
// launcher (SIGKILL included), sees no child it did not start, and none of
// the launcher's descriptors but its streams: the launcher keeps its
// listener and the log alone. Processes the program leaves behind are
// answered until the last of them goes, by a remnant of the launcher. The
// launcher's own failures are one line on standard error with the statuses
// of env, nice and timeout: 125 for a bad option or a kernel that cannot hand
// the call over, 126 for a program that cannot be run, 127 for one that is
// not found.

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>

#include "launcher_options.h"

#ifdef SCHEDINFO_COVERAGE
// gcov writes its counts at exit, which neither exec nor _exit runs.
extern "C" void __gcov_dump();   // NOLINT(bugprone-reserved-identifier): gcov's own
extern "C" void __gcov_reset();  // NOLINT(bugprone-reserved-identifier): gcov's own
#endif

namespace {

// What newer kernels offer and older headers lack, as the kernel defines it.
// The synchronous wake-up of Linux 6.6: a call and its answer each wake the
// other on the processor they run on, rather than an idle one.
const unsigned long notif_set_flags = _IOW('!', 4, std::uint64_t);  // SECCOMP_IOCTL_NOTIF_SET_FLAGS
const std::uint64_t sync_wake_up = 1;                               // SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP
// One mapping of another process's memory, looked up by address
// (PROCMAP_QUERY on its /proc/PID/maps, Linux 6.11).
struct MapQuery {
    std::uint64_t size;
    std::uint64_t query_flags;
    std::uint64_t query_addr;
    std::uint64_t vma_start;
    std::uint64_t vma_end;
    std::uint64_t vma_flags;
    std::uint64_t vma_page_size;
    std::uint64_t vma_offset;
    std::uint64_t inode;
    std::uint32_t dev_major;
    std::uint32_t dev_minor;
    std::uint32_t vma_name_size;
    std::uint32_t build_id_size;
    std::uint64_t vma_name_addr;
    std::uint64_t build_id_addr;
};
const unsigned long map_query = _IOWR('f', 17, MapQuery);  // PROCMAP_QUERY
const std::uint64_t mapping_writable = 2;                  // PROCMAP_QUERY_VMA_WRITABLE
const unsigned pidfd_thread = O_EXCL;                      // PIDFD_THREAD, Linux 6.9

// Writes the coverage counts of a coverage build, before the process becomes
// another, leaves without exit() or forks. gcov writes a process's counts
// only once (a second writing, exit's included, does nothing), and a forked
// child starts with its parent's: zeroed after each writing, with gcov ready
// to write again, each process adds to the files what it ran since, once.
void write_coverage()
{
#ifdef SCHEDINFO_COVERAGE
    __gcov_dump();
    __gcov_reset();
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
    std::exit(status);  // NOLINT(concurrency-mt-unsafe): the launcher has one thread until the program runs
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

// Yama's ptrace_scope: who may write into another process's memory (0 where
// Yama is not there).
int yama_scope()
{
    const int file = open("/proc/sys/kernel/yama/ptrace_scope", O_RDONLY | O_CLOEXEC);
    char digit = '0';
    if (file >= 0) {
        if (read(file, &digit, 1) != 1) {
            digit = '0';
        }
        (void)close(file);
    }
    return digit - '0';
}

// Whether the launcher holds the capability, in its effective set.
bool holds_capability(int number)
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0) {
        return false;
    }
    return ((data[number / 32].effective >> (number % 32)) & 1U) != 0;
}

// Refuses replies where no process may write into another's memory at all:
// Yama's ptrace_scope 3, or 2 without CAP_SYS_PTRACE. Every reply would be
// refused, and the program would run its error paths where it asked for
// its success paths.
void check_replies_can_be_written()
{
    const int scope = yama_scope();
    if (scope < 2 || (scope == 2 && holds_capability(CAP_SYS_PTRACE))) {
        return;
    }
    fail(bad_setting,
         "cannot write replies: Yama's ptrace_scope is %d here, which lets %s write into another process's memory; "
         "the preload, libschedinfo_emulator.so, writes them from inside the program (errors and statuses need no "
         "writing: --errno, or a script without replies)",
         scope, scope == 2 ? "only a holder of CAP_SYS_PTRACE" : "no process");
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

// The system calls that run a new program, in each table of x86-64 (x32's
// with its flag taken off): the filter hands them over too where the
// launcher keeps callers' memory open across replies (see Handle), since
// memory a thread left by exec must never take a reply.
const std::uint32_t x32_flag = 0x40000000;  // __X32_SYSCALL_BIT
const std::uint32_t x86_64_execve = 59;
const std::uint32_t x86_64_execveat = 322;
const std::uint32_t x32_execve = 520;
const std::uint32_t x32_execveat = 545;
const std::uint32_t i386_execve = 11;
const std::uint32_t i386_execveat = 358;

// Puts the calling process under the filter: call 377 of the x86-64
// system-call table goes to the listener, and with with_exec the calls
// that run a new program, of every table; everything else goes to the
// kernel. *killable says whether a caller whose call is taken waits for its
// answer until it is killed. 0, or the error.
int install_filter(int *listener, bool with_exec, bool *killable)
{
    const sock_filter call_alone[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, emulated_call, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_filter call_and_exec[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),  // 0
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 8),      // 1: else 10
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),    // 2
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, emulated_call, 11, 0),         // 3: to 15
        BPF_STMT(BPF_ALU | BPF_AND | BPF_K, ~x32_flag),                    // 4
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, x86_64_execve, 9, 0),          // 5: to 15
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, x86_64_execveat, 8, 0),        // 6: to 15
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, x32_execve, 7, 0),             // 7: to 15
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, x32_execveat, 6, 0),           // 8: to 15
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),                      // 9
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_I386, 0, 3),        // 10: else 14
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),    // 11
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, i386_execve, 2, 0),            // 12: to 15
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, i386_execveat, 1, 0),          // 13: to 15
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),                      // 14
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),                 // 15
    };
    sock_filter code[std::size(call_and_exec)];
    const std::size_t length = with_exec ? std::size(call_and_exec) : std::size(call_alone);
    std::copy_n(with_exec ? call_and_exec : call_alone, length, code);
    sock_fprog filter{static_cast<unsigned short>(length), code};
    // A waiting caller that a signal interrupts would have its call restarted
    // after it was answered, and answered twice; with this flag (Linux 5.19)
    // only a fatal signal interrupts it once the call is taken. Without it,
    // serve_call() gives back what an interrupted call was charged, and its
    // line in the log, but a call interrupted as its answer is sent is lost
    // to the kernel and restarted.
    unsigned long flags = SECCOMP_FILTER_FLAG_NEW_LISTENER | SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV;
    for (;;) {
        const long fd = syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, &filter);
        if (fd >= 0) {
            *listener = static_cast<int>(fd);
            *killable = (flags & SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV) != 0;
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

// The channel between the program's process and the launcher, before the
// program runs: the listener (its number 1 when taken calls wait until
// their callers are killed), or why there is none; back, the go-ahead once
// the launcher answers calls (the program's process ends without it); then,
// only if exec fails, why. A successful exec closes the channel.
enum Message : char { listener_message = 'L', filter_failed = 'F', go_ahead = 'G', exec_failed = 'E' };

// What passes over the channel: a message and an error number, and beside
// them room for the listener's descriptor.
struct Envelope {
    char kind;
    int error;
    iovec data[2];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr message;
};

void open_envelope(Envelope *envelope)
{
    *envelope = Envelope{};
    envelope->data[0] = {&envelope->kind, sizeof envelope->kind};
    envelope->data[1] = {&envelope->error, sizeof envelope->error};
    envelope->message.msg_iov = envelope->data;
    envelope->message.msg_iovlen = 2;
    envelope->message.msg_control = envelope->control;
    envelope->message.msg_controllen = sizeof envelope->control;
}

// Sends a message, with a descriptor when fd is one.
void send_message(int channel, Message kind, int error, int fd)
{
    Envelope envelope;
    open_envelope(&envelope);
    envelope.kind = kind;
    envelope.error = error;
    if (fd >= 0) {
        cmsghdr *header = CMSG_FIRSTHDR(&envelope.message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
    } else {
        envelope.message.msg_control = nullptr;
        envelope.message.msg_controllen = 0;
    }
    while (sendmsg(channel, &envelope.message, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
}

// The next message, with its descriptor in *fd (or -1); 0 when the channel
// has closed.
char receive_message(int channel, int *error, int *fd)
{
    Envelope envelope;
    open_envelope(&envelope);
    ssize_t got = 0;
    while ((got = recvmsg(channel, &envelope.message, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
    }
    *fd = -1;
    for (cmsghdr *header = got > 0 ? CMSG_FIRSTHDR(&envelope.message) : nullptr; header != nullptr;
         header = CMSG_NXTHDR(&envelope.message, header)) {
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS) {
            std::memcpy(fd, CMSG_DATA(header), sizeof *fd);
        }
    }
    *error = envelope.error;
    return got == static_cast<ssize_t>(sizeof envelope.kind + sizeof envelope.error) ? envelope.kind : '\0';
}

// --- Signals ---------------------------------------------------------------

// What the launcher relays to the program's process group: every signal a
// user, a shell or a terminal sends to end, stop, continue or tell a
// process. Not the faults (SIGSEGV and the like), which are the launcher's
// own, nor SIGCHLD, which tells it of its children, nor SIGPIPE and SIGXFSZ,
// which a log that cannot take a line would send it.
const int relayed[] = {SIGHUP,  SIGINT,  SIGQUIT,  SIGTERM, SIGUSR1, SIGUSR2, SIGALRM,   SIGTSTP, SIGTTIN,
                       SIGTTOU, SIGCONT, SIGWINCH, SIGURG,  SIGIO,   SIGPWR,  SIGVTALRM, SIGPROF, SIGXCPU};

// What interrupts an answering thread waiting for a call, when the launcher
// stops them.
int wake_signal()
{
    return SIGRTMAX;
}

// The dispositions and mask the launcher started with, which the program
// gets back before it runs: a signal ignored by whoever started the launcher
// stays ignored in the program.
struct sigaction original_actions[NSIG];
sigset_t original_mask;

void ignore_signal(int /*number*/) {}

// Blocks what the main thread waits for with sigwaitinfo, and gives each a
// handler: as the PID 1 of a namespace, the launcher would otherwise never
// see a signal whose action is the default.
void take_signals(sigset_t *waited)
{
    sigemptyset(waited);
    sigaddset(waited, SIGCHLD);
    for (const int number : relayed) {
        sigaddset(waited, number);
    }
    sigaddset(waited, wake_signal());
    (void)pthread_sigmask(SIG_BLOCK, waited, &original_mask);
    sigdelset(waited, wake_signal());
    struct sigaction action {};
    action.sa_handler = ignore_signal;
    sigemptyset(&action.sa_mask);
    for (int number = 1; number < NSIG; ++number) {
        (void)sigaction(number, nullptr, &original_actions[number]);
    }
    for (const int number : relayed) {
        (void)sigaction(number, &action, nullptr);
    }
    (void)sigaction(wake_signal(), &action, nullptr);
    // A child's end must be seen, whatever the launcher's caller set.
    (void)signal(SIGCHLD, SIG_DFL);
    // A log that cannot take a line loses it, rather than end the launcher.
    (void)signal(SIGPIPE, SIG_IGN);
    (void)signal(SIGXFSZ, SIG_IGN);
}

// The program's signals as the launcher's were, between fork and exec.
void give_back_signals()
{
    for (int number = 1; number < NSIG; ++number) {
        if (number != SIGKILL && number != SIGSTOP) {
            (void)sigaction(number, &original_actions[number], nullptr);
        }
    }
    (void)pthread_sigmask(SIG_SETMASK, &original_mask, nullptr);
}

// --- Answering ---------------------------------------------------------------

seccomp_notif_sizes sizes;
// Buffers for one notification and its answer are as large as this kernel
// makes them (newer kernels may add fields), up to this.
const std::size_t largest_notification = 512;

int listener = -1;

bool still_waiting(std::uint64_t id)
{
    return ioctl(listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &id) == 0;
}

// Whether no process is left under the filter (Linux 5.8 and later).
bool hung_up()
{
    pollfd watched{listener, POLLIN, 0};
    return poll(&watched, 1, 0) > 0 && (watched.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// A calling thread, as an answering thread keeps it: its folder in /proc,
// which stays with the thread it was opened for (a thread id used again is
// another's folder). Its memory, and the map of that memory, are opened
// anew for a reply and checked against the call, since only the call says
// that the thread behind a folder is still the caller. Opening them is most
// of a reply's cost, so where the kernel lets the launcher know when they
// go stale (keeping_memory), a thread's second reply keeps them, beside a
// descriptor of the thread itself (a pidfd), for the replies after it. They
// are the caller's memory for as long as
//   - the thread lives, which its pidfd says: a thread id is used again only
//     once its thread has ended;
//   - and no exec has run since they were opened: the filter hands every
//     exec to the launcher, which counts it (execs_seen) before it lets it
//     go on. A thread's memory changes only by its own exec, and its id
//     changes hands only by the exec of another thread of its process,
//     which takes over the id of the process's first thread.
// The exec of a thread that is not its process's first could end while
// memory is opened for a reply to the first thread, already counted and
// still not done: the launcher keeps nothing more after one (fresh_only).
struct Handle {
    pid_t tid;
    int folder;
    unsigned replies;  // to this thread, kept or not
    int thread;        // the kept pidfd, memory and map, or -1
    int memory;
    int map;
    std::uint64_t execs;  // execs_seen when they were opened
};
const Handle no_handle{0, -1, 0, -1, -1, -1, 0};
const int handles_kept = 8;
thread_local Handle handles[handles_kept];
thread_local unsigned next_handle;

bool keeping_memory = false;  // (these two set once, before the first call)
// Whether a call, once taken, waits for its answer until its caller is
// killed (Linux 5.19): a caller whose thread lives is then still waiting.
bool taken_calls_wait = false;
std::atomic<std::uint64_t> execs_seen{0};  // (wide enough never to come round)
std::atomic<bool> fresh_only{false};

// Whether the kernel can tell the launcher of a thread's end (a pidfd of a
// thread, Linux 6.9); with that, it can also pass a call on (5.5), which
// keeping memory needs for exec.
bool can_keep_memory()
{
    const int thread = static_cast<int>(syscall(SYS_pidfd_open, gettid(), pidfd_thread));
    if (thread < 0) {
        return false;
    }
    (void)close(thread);
    return true;
}

bool thread_ended(int thread)
{
    pollfd watched{thread, POLLIN, 0};
    return poll(&watched, 1, 0) != 0;
}

void drop_kept_memory(Handle *handle)
{
    for (int *fd : {&handle->thread, &handle->memory, &handle->map}) {
        if (*fd >= 0) {
            (void)close(*fd);
        }
        *fd = -1;
    }
}

void drop_handle(Handle *handle)
{
    drop_kept_memory(handle);
    if (handle->folder >= 0) {
        (void)close(handle->folder);
    }
    *handle = no_handle;
}

void drop_handles()
{
    for (Handle &handle : handles) {
        if (handle.tid != 0) {
            drop_handle(&handle);
        }
    }
}

// The handle for thread tid, opened afresh when fresh is set or none is
// kept; nullptr with errno set when its folder cannot be opened.
Handle *handle_for(pid_t tid, bool fresh)
{
    Handle *handle =
        std::find_if(std::begin(handles), std::end(handles), [tid](const Handle &kept) { return kept.tid == tid; });
    if (handle != std::end(handles) && !fresh) {
        return handle;
    }
    if (handle == std::end(handles)) {
        handle = &handles[next_handle++ % handles_kept];
    }
    if (handle->tid != 0) {
        drop_handle(handle);
    }
    char path[32];
    (void)std::snprintf(path, sizeof path, "/proc/%d", static_cast<int>(tid));
    const int folder = open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        return nullptr;
    }
    *handle = no_handle;
    handle->tid = tid;
    handle->folder = folder;
    return handle;
}

// From a line of a /proc/PID/maps text ("start-end perms offset
// major:minor inode ..."), the mapping: where it is, whether the caller may
// write it, and whether a file is behind it.
bool read_map_line(const char *line, std::uint64_t *start, std::uint64_t *end, bool *writable, bool *from_file)
{
    char *rest = nullptr;
    *start = std::strtoull(line, &rest, 16);
    if (*rest != '-') {
        return false;
    }
    *end = std::strtoull(rest + 1, &rest, 16);
    if (*rest != ' ' || rest[1] == '\0' || rest[2] == '\0') {
        return false;
    }
    *writable = rest[2] == 'w';
    // Past the permissions, the offset and the device: the inode, 0 for
    // memory of no file.
    const char *field = rest + 1;
    for (int skipped = 0; skipped < 3 && field != nullptr; ++skipped) {
        field = std::strchr(field, ' ');
        field = field != nullptr ? field + 1 : nullptr;
    }
    *from_file = field != nullptr && std::strtoull(field, nullptr, 10) != 0;
    return true;
}

// How far from begin, up to end, the mappings let the caller write, read
// from the text of its map: kernels before 6.11 have no query; and whether
// a file is behind any of them. -1 with errno on a map that cannot be read.
long long writable_by_text(int map, std::uint64_t begin, std::uint64_t end, bool *from_file)
{
    std::size_t room = std::size_t{1} << 16;
    std::size_t held = 0;
    char *text = static_cast<char *>(std::malloc(room));
    for (;;) {
        if (text != nullptr && held + 1 == room) {
            char *more = static_cast<char *>(std::realloc(text, room * 2));
            if (more == nullptr) {
                std::free(text);
            }
            text = more;
            room *= 2;
        }
        if (text == nullptr) {
            errno = ENOMEM;
            return -1;
        }
        const ssize_t got = pread(map, text + held, room - 1 - held, static_cast<off_t>(held));
        if (got < 0) {
            const int error = errno;
            std::free(text);
            errno = error;
            return -1;
        }
        if (got == 0) {
            break;
        }
        held += static_cast<std::size_t>(got);
    }
    text[held] = '\0';
    // The lines come in order of address.
    std::uint64_t reached = begin;
    for (char *line = text; line != nullptr && *line != '\0' && reached < end;) {
        char *newline = std::strchr(line, '\n');
        if (newline != nullptr) {
            *newline = '\0';
        }
        std::uint64_t start = 0;
        std::uint64_t stop = 0;
        bool writable = false;
        bool file = false;
        if (read_map_line(line, &start, &stop, &writable, &file) && stop > reached) {
            if (start > reached || !writable) {
                break;
            }
            reached = stop;
            *from_file = *from_file || file;
        }
        line = newline != nullptr ? newline + 1 : nullptr;
    }
    std::free(text);
    return static_cast<long long>((reached < end ? reached : end) - begin);
}

// How far from begin, up to end, the caller may write, as the kernel's copy
// to it would find: through mappings it may write, up to the first gap or
// mapping it may not; and whether a file is behind any of them, whose pages
// a write may have to read in first. -1 with errno when its map cannot be
// read (ESRCH: the memory is gone, and its caller with it).
long long writable_span(int map, std::uint64_t begin, std::uint64_t end, bool *from_file)
{
    *from_file = false;
    std::uint64_t reached = begin;
    while (reached < end) {
        MapQuery query{};
        query.size = sizeof query;
        query.query_addr = reached;
        if (ioctl(map, map_query, &query) != 0) {
            if (errno == ENOTTY) {
                return writable_by_text(map, begin, end, from_file);
            }
            if (errno != ENOENT) {
                return -1;
            }
            break;
        }
        if ((query.vma_flags & mapping_writable) == 0) {
            break;
        }
        reached = query.vma_end;
        *from_file = *from_file || query.inode != 0;
    }
    return static_cast<long long>((reached < end ? reached : end) - begin);
}

// The call being answered, for write_into_caller.
struct Call {
    std::uint64_t id;
    pid_t tid;
};

// The caller's memory and its map as its handle keeps them, while they are
// still its own (see Handle): the thread kept lives, so it has the id it
// had then, and with the call still waiting it is the caller; no exec has
// run since. Where a taken call waits until its caller is killed, the
// thread living is enough: the caller had that id when its call was taken,
// before the look, and the thread kept had it all along. (A thread being
// killed may still live: the reply then goes into memory it had, as the
// kernel's copy would have gone just before the kill.) false when there
// are none to use.
bool kept_caller_memory(const Call &call, int *memory, int *map, int *error)
{
    if (!keeping_memory || call.tid <= 0) {
        return false;
    }
    Handle *handle = std::find_if(std::begin(handles), std::end(handles),
                                  [&call](const Handle &kept) { return kept.tid == call.tid; });
    if (handle == std::end(handles) || handle->memory < 0) {
        return false;
    }
    if (thread_ended(handle->thread)) {
        drop_handle(handle);  // (its folder is of the thread gone too)
        return false;
    }
    if (fresh_only.load() || handle->execs != execs_seen.load()) {
        drop_kept_memory(handle);  // (opened anew, and kept again, for this reply)
        return false;
    }
    ++handle->replies;
    *memory = handle->memory;
    *map = handle->map;
    *error = taken_calls_wait || still_waiting(call.id) ? 0 : emulator::caller_gone;
    return true;
}

// The caller's memory and its map, opened for this call, and then checked
// to be still the caller's: the call still waiting means that its thread
// has lived all along, so the thread id named it when they were opened,
// and the memory opened is its own (another thread's exec ends the call
// first). The descriptors hold that memory whatever happens next. At a
// thread's second reply, its handle keeps them (*kept) where they will be
// known to go stale. false with *error set otherwise: caller_gone, or why
// the launcher may not write there.
bool open_caller_memory(const Call &call, int *memory, int *map, int *error, bool *kept)
{
    *kept = false;
    if (kept_caller_memory(call, memory, map, error)) {
        *kept = *error == 0;
        return *kept;
    }
    *memory = -1;
    *map = -1;
    // Counted before anything is opened: an exec counted later may have
    // run meanwhile.
    const std::uint64_t execs = execs_seen.load();
    for (int attempt = 0; attempt < 2; ++attempt) {
        // A thread not seen from this namespace (id 0) has no folder here.
        errno = ESRCH;
        Handle *found = call.tid > 0 ? handle_for(call.tid, attempt > 0) : nullptr;
        *memory = found != nullptr ? openat(found->folder, "mem", O_RDWR | O_CLOEXEC) : -1;
        *map = *memory >= 0 ? openat(found->folder, "maps", O_RDONLY | O_CLOEXEC) : -1;
        *error = errno;
        if (*map < 0 && *memory >= 0) {
            (void)close(*memory);
            *memory = -1;
        }
        if (*memory < 0 && (*error == EMFILE || *error == ENFILE)) {
            drop_handles();  // (the kept folders take what the launcher may open)
            continue;
        }
        // The thread itself, for a handle that keeps its memory: opened
        // before the check, which makes it the caller's too.
        const bool keep = *memory >= 0 && keeping_memory && ++found->replies > 1;
        const int thread = keep ? static_cast<int>(syscall(SYS_pidfd_open, call.tid, pidfd_thread)) : -1;
        if (*memory >= 0 && still_waiting(call.id)) {
            if (thread >= 0 && !fresh_only.load() && execs_seen.load() == execs) {
                *found = Handle{found->tid, found->folder, found->replies, thread, *memory, *map, execs};
                *kept = true;
            } else if (thread >= 0) {
                (void)close(thread);
            }
            return true;
        }
        if (thread >= 0) {
            (void)close(thread);
        }
        if (*memory >= 0 || !still_waiting(call.id)) {
            if (*memory >= 0) {
                (void)close(*memory);
                (void)close(*map);
                *memory = -1;
                *map = -1;
            }
            *error = emulator::caller_gone;
            return false;
        }
        // The folder kept was of a thread gone since: the caller is another
        // thread with its id. One fresh try.
        if (*error != ENOENT && *error != ESRCH) {
            break;
        }
    }
    if (*error == ENOENT || *error == ESRCH || *error == 0) {
        *error = EPERM;
    }
    return false;
}

void call_in_spare();

// The launcher's ReplyWriter: writes the reply into the caller's memory
// through a descriptor that holds it (see open_caller_memory). Writing
// there, the kernel would ignore the pages' protection, so the reply goes
// only as far as the caller itself could write, and the call fails with
// EFAULT, as the kernel's copy fails it, where it cannot go on.
int write_into_caller(void *context, std::uint64_t area, const unsigned char *reply)
{
    const Call &call = *static_cast<const Call *>(context);
    int memory = -1;
    int map = -1;
    int error = 0;
    bool kept = false;
    if (!open_caller_memory(call, &memory, &map, &error, &kept)) {
        return error;
    }
    const std::uint64_t end = area + emulator::reply_bytes;
    bool from_file = false;
    const long long span = writable_span(map, area, end, &from_file);
    error = span >= 0 ? 0 : errno == ESRCH ? emulator::caller_gone : errno;
    // A file's page may have to be read in for the write (from a network
    // or FUSE file system, whose server may be a caller waiting here).
    if (span > 0 && from_file) {
        call_in_spare();
    }
    for (std::size_t done = 0, tries = 0; span > 0 && done < static_cast<std::size_t>(span); ++tries) {
        const std::size_t left = static_cast<std::size_t>(span) - done;
        const ssize_t written = pwrite(memory, reply + done, left, static_cast<off_t>(area + done));
        done += written > 0 ? static_cast<std::size_t>(written) : 0;
        if (written == static_cast<ssize_t>(left)) {
            break;
        }
        // A page the caller may write that would not take the write: one
        // that a userfaultfd of the caller's fills in on demand, which a
        // write into another process does not wait for, but a read of it
        // does. The read goes by the thread id, which may have gone to
        // another process since the call was checked: a read changes
        // nothing there, and the write still goes where the descriptor
        // holds, the caller's memory.
        char byte = 0;
        const iovec local{&byte, 1};
        // NOLINTNEXTLINE(performance-no-int-to-ptr): an address in the caller's memory
        const iovec remote{reinterpret_cast<void *>(area + done), 1};
        if (tries == 0) {
            call_in_spare();
        }
        if (tries > 0 || !still_waiting(call.id) || process_vm_readv(call.tid, &local, 1, &remote, 1, 0) != 1) {
            error = EFAULT;
            break;
        }
    }
    // Opened one after the other, the two are most often neighbours, and
    // then one call closes both.
    if (!kept && (map != memory + 1 || syscall(SYS_close_range, memory, map, 0) != 0)) {
        (void)close(memory);
        (void)close(map);
    }
    if (error == 0 && span < static_cast<long long>(emulator::reply_bytes)) {
        error = EFAULT;
    }
    return error;
}

bool send_response(const seccomp_notif_resp &response)
{
    alignas(std::uint64_t) unsigned char buffer[largest_notification] = {};
    std::memcpy(buffer, &response, sizeof response);
    int result = 0;
    while ((result = ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, buffer)) < 0 && errno == EINTR) {
    }
    return result == 0;
}

// Answers a call as the outcome says, its line in the log first, so that a
// caller that has its answer finds the line there; a line whose answer did
// not reach its caller is taken back. false when the caller got no answer.
bool send_answer(std::uint64_t id, std::uint32_t selector, const emulator::Outcome &outcome)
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
    if (send_response(response)) {
        return true;
    }
    emulator::withdraw(service, line);
    if (errno == EINVAL && outcome.rule == nullptr) {
        // Before Linux 5.5 a call cannot be passed on: it gets what a kernel
        // without the call answers.
        response.flags = 0;
        response.error = -ENOSYS;
        line = emulator::log_answer(service, selector, -1, ENOSYS);
        if (send_response(response)) {
            return true;
        }
        emulator::withdraw(service, line);
    }
    return false;
}

// An exec, which the filter hands over only so that the launcher knows of
// it (see Handle): counted, and sent on to the kernel, with no line in the
// log. It is counted before it can run; the exec of a thread that is not
// its process's first also stops the keeping of memory for good, since it
// may end after a handle was opened (it takes over the first thread's id
// only at its end). Only a process's first thread has a pidfd of its own.
void let_exec_go(const seccomp_notif &notification)
{
    const auto tid = static_cast<pid_t>(notification.pid);
    const int first = tid > 0 ? static_cast<int>(syscall(SYS_pidfd_open, tid, 0)) : -1;
    if (first >= 0) {
        (void)close(first);
    } else if (tid <= 0 || errno != ESRCH || still_waiting(notification.id)) {
        fresh_only.store(true);
    }
    execs_seen.fetch_add(1);
    seccomp_notif_resp response{};
    response.id = notification.id;
    response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    (void)send_response(response);
}

// The answering threads. One waits for calls at a time: a call wakes one
// waiter, and two waiting in turn cost each call a wake-up of a thread that
// has not run lately, as much again as the kernel's round trip. A thread
// about to wait on its caller (a reply area slow to fault in) first makes
// sure that another takes calls meanwhile, so that it holds up no other
// caller; the spare, once the slow answer is done, waits parked, to be woken
// by the next slow answer.
const int most_answerers = 16;
pthread_t answerers[most_answerers];
int answerer_count = 0;
pthread_mutex_t answerers_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t unparked = PTHREAD_COND_INITIALIZER;
int parked_answerers = 0;  // (these two under answerers_lock)
int wanted_answerers = 0;
// Threads waiting for calls, or about to.
std::atomic<int> waiting_answerers{0};
std::atomic<bool> stopping{false};
// Whether the launcher has put away what it held for the start (the channel
// from the program's process, its standard error): the answering starts
// before the program's exec, which the launcher may be handed, and its first
// call is answered only once the program's tree can find the launcher
// holding nothing but its listener and the log. (Under answerers_lock,
// woken by unparked.)
std::atomic<bool> started{false};

void *answer_calls(void *unused);

void wait_for_start()
{
    if (started.load()) {
        return;
    }
    pthread_mutex_lock(&answerers_lock);
    while (!started.load() && !stopping.load()) {
        pthread_cond_wait(&unparked, &answerers_lock);
    }
    pthread_mutex_unlock(&answerers_lock);
}

void set_started()
{
    pthread_mutex_lock(&answerers_lock);
    started.store(true);
    pthread_cond_broadcast(&unparked);
    pthread_mutex_unlock(&answerers_lock);
}

// Starts one more answering thread: 0, or why none was started.
int start_answerer()
{
    int error = EAGAIN;
    pthread_mutex_lock(&answerers_lock);
    if (!stopping.load() && answerer_count < most_answerers) {
        pthread_attr_t attributes;
        pthread_attr_init(&attributes);
        pthread_attr_setstacksize(&attributes, std::size_t{256} << 10);
        waiting_answerers.fetch_add(1);
        error = pthread_create(&answerers[answerer_count], &attributes, answer_calls, nullptr);
        if (error == 0) {
            ++answerer_count;
        } else {
            waiting_answerers.fetch_sub(1);
        }
        pthread_attr_destroy(&attributes);
    }
    pthread_mutex_unlock(&answerers_lock);
    return error;
}

// Takes one call and answers it: 0, or why none was taken (EINTR, ENOENT for
// a caller gone before its call was taken, or when none is left at all).
int serve_call()
{
    alignas(std::uint64_t) unsigned char buffer[largest_notification];
    std::memset(buffer, 0, sizes.seccomp_notif);
    if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, buffer) != 0) {
        return errno;
    }
    waiting_answerers.fetch_sub(1);
    seccomp_notif notification{};
    std::memcpy(&notification, buffer, sizeof notification);
    const auto selector = static_cast<std::uint32_t>(notification.data.args[0]);
    emulator::Outcome outcome{};
    if (notification.data.nr == static_cast<int>(emulated_call) && notification.data.arch == AUDIT_ARCH_X86_64) {
        wait_for_start();
        Call call{notification.id, static_cast<pid_t>(notification.pid)};
        outcome = emulator::answer(service, selector, notification.data.args[1], write_into_caller, &call);
    } else if (keeping_memory) {
        let_exec_go(notification);
        outcome.gone = true;
    }
    if (!outcome.gone && !send_answer(notification.id, selector, outcome)) {
        emulator::refund(service, outcome.rule);
    }
    waiting_answerers.fetch_add(1);
    return 0;
}

// Before an answer that may wait on its caller: another thread takes calls
// meanwhile, a parked one or a new one.
void call_in_spare()
{
    if (waiting_answerers.load() > 0) {
        return;
    }
    pthread_mutex_lock(&answerers_lock);
    const bool woken = parked_answerers > wanted_answerers;
    if (woken) {
        ++wanted_answerers;
        pthread_cond_signal(&unparked);
    }
    pthread_mutex_unlock(&answerers_lock);
    if (!woken) {
        start_answerer();
    }
}

// After an answer: a thread that is not the only one waiting for calls
// parks until a slow answer wants it, or the answering stops.
void park_if_spare()
{
    int waiting = waiting_answerers.load();
    while (waiting > 1 && !waiting_answerers.compare_exchange_weak(waiting, waiting - 1)) {
    }
    if (waiting <= 1) {
        return;
    }
    pthread_mutex_lock(&answerers_lock);
    ++parked_answerers;
    while (wanted_answerers == 0 && !stopping.load()) {
        pthread_cond_wait(&unparked, &answerers_lock);
    }
    if (wanted_answerers > 0) {
        --wanted_answerers;
    }
    --parked_answerers;
    pthread_mutex_unlock(&answerers_lock);
    waiting_answerers.fetch_add(1);
}

// Wakes every parked thread, to end.
void unpark_all()
{
    pthread_mutex_lock(&answerers_lock);
    pthread_cond_broadcast(&unparked);
    pthread_mutex_unlock(&answerers_lock);
}

void *answer_calls(void * /*unused*/)
{
    sigset_t wake;
    sigemptyset(&wake);
    sigaddset(&wake, wake_signal());
    (void)pthread_sigmask(SIG_UNBLOCK, &wake, nullptr);
    std::fill(std::begin(handles), std::end(handles), no_handle);
    while (!stopping.load()) {
        const int result = serve_call();
        // No process left under the filter: nothing more will come, for
        // the parked threads either.
        if ((result == ENOENT && hung_up()) || (result != 0 && result != EINTR && result != ENOENT)) {
            stopping.store(true);
            unpark_all();
            break;
        }
        park_if_spare();
    }
    drop_handles();
    return nullptr;
}

// Stops every answering thread once it has answered the call it holds, and
// waits for it. An answer can hang on the caller (a reply area that a
// userfaultfd of the caller's never fills in): the launcher, whose program
// has ended, waits for such a thread a second at most, and ends without it;
// the call it holds goes unanswered.
void stop_answering()
{
    stopping.store(true);
    unpark_all();
    pthread_mutex_lock(&answerers_lock);
    const int count = answerer_count;
    pthread_mutex_unlock(&answerers_lock);
    const int most_rounds = 500;  // of 2 ms
    int rounds = 0;
    for (int k = 0; k < count; ++k) {
        // A thread may be between its look at `stopping` and its wait for a
        // call when the signal comes: it is sent again until the thread ends.
        for (; rounds < most_rounds; ++rounds) {
            (void)pthread_kill(answerers[k], wake_signal());
            timespec deadline{};
            clock_gettime(CLOCK_REALTIME, &deadline);
            deadline.tv_nsec += 2000000;
            if (deadline.tv_nsec >= 1000000000) {
                deadline.tv_sec += 1;
                deadline.tv_nsec -= 1000000000;
            }
            if (pthread_timedjoin_np(answerers[k], nullptr, &deadline) == 0) {
                break;
            }
        }
    }
}

// The answering as it was before any thread started, for a remnant, whose
// one thread is a copy of the launcher's main thread.
void reset_answering()
{
    answerer_count = 0;
    parked_answerers = 0;
    wanted_answerers = 0;
    waiting_answerers.store(0);
    stopping.store(false);
}

// --- The program, its terminal and its end ---------------------------------

pid_t program = -1;
// The program's limit on open descriptors, as the launcher was given it: the
// launcher takes the hard limit for itself, since each answering thread
// keeps the folders of callers it answered, and gives this one back.
rlimit program_files{};
// Whether the program has a process group of its own. It does when the
// launcher is a job by itself: it leads its own group (as a shell's job, a
// session's leader), and is not a pipeline's first command at a terminal
// (standard input or output a pipe, in the foreground or not). The
// program's group then takes the launcher's place, at the terminal too, and
// a signal to the launcher's group, which the launcher relays, reaches it
// once. Where the launcher shares its group (a pipeline's commands, a
// script's, under timeout or make), the program stays in it, as the others
// do: what the terminal sends the group, each gets from the terminal, and
// the launcher relays the rest.
bool program_has_group = false;

bool is_pipe(int fd)
{
    struct stat facts {};
    return fstat(fd, &facts) == 0 && (S_ISFIFO(facts.st_mode) || S_ISSOCK(facts.st_mode));
}
// Whether the launcher gave the program's group its terminal, and so takes
// it back when the program stops or ends.
bool program_has_terminal = false;

// Hands the terminal to the process group group, when the launcher's group
// has it; whether it did. SIGTTOU is blocked, so the launcher may ask from
// the background too.
bool hand_terminal(pid_t group, bool only_from_foreground)
{
    const int terminal = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal < 0) {
        return false;
    }
    const pid_t foreground = tcgetpgrp(terminal);
    bool handed = false;
    if (!only_from_foreground || foreground == getpgrp()) {
        handed = tcsetpgrp(terminal, group) == 0;
    }
    (void)close(terminal);
    return handed;
}

void relay(int number)
{
    if (killpg(program, number) != 0) {
        (void)kill(program, number);
    }
}

// The launcher continued (by fg, bg or anyone): the program's group gets
// the terminal if the launcher's has it, and goes on.
void continue_program()
{
    program_has_terminal = (program_has_group && hand_terminal(program, true)) || program_has_terminal;
    relay(SIGCONT);
}

// The program stopped: the launcher stops too, by the same signal, so that
// its shell sees the job stopped; when continued, it continues the program.
void stop_with_program(int number)
{
    if (program_has_terminal) {
        (void)hand_terminal(getpgrp(), false);
        program_has_terminal = false;
    }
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
    // Continued, the launcher finds SIGCONT waiting, and continues the
    // program then. A launcher whose process group is orphaned was not
    // stopped (the kernel drops such a stop), and neither would the program
    // have been without it.
    sigset_t waiting;
    sigemptyset(&waiting);
    if (sigpending(&waiting) == 0 && sigismember(&waiting, SIGCONT) == 0) {
        continue_program();
    }
}

// Relays signals and watches the program until it ends: its wait status.
int watch_program(const sigset_t &waited)
{
    for (;;) {
        siginfo_t info{};
        const int number = sigwaitinfo(&waited, &info);
        if (number < 0) {
            continue;
        }
        if (number == SIGCONT) {
            continue_program();
            continue;
        }
        // What the terminal sent the launcher (a hang-up, to the session's
        // leader) it sent the program's group, which has it, as well; or the
        // launcher's group, when that is the program's too.
        if (number != SIGCHLD && !(info.si_code == SI_KERNEL && (program_has_terminal || !program_has_group))) {
            relay(number);
        }
        if (number != SIGCHLD) {
            continue;
        }
        // The program, and as PID 1 or a subreaper any orphan of its tree.
        int status = 0;
        pid_t ended = 0;
        while ((ended = waitpid(-1, &status, WNOHANG | WUNTRACED)) > 0) {
            if (ended != program) {
                continue;
            }
            if (WIFSTOPPED(status)) {
                stop_with_program(WSTOPSIG(status));
            } else {
                return status;
            }
        }
    }
}

// Every descriptor but these (-1 for none) closed; standard streams on
// /dev/null.
void keep_only(std::array<int, 4> kept)
{
    const int nothing = open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd = 0; fd < 3; ++fd) {
        if (nothing >= 0 && fd != nothing) {
            (void)dup2(nothing, fd);
        }
    }
    // In order, so that the ranges between them can be closed.
    std::sort(kept.begin(), kept.end());
    int from = 3;
    for (const int fd : kept) {
        if (fd >= from) {
            if (fd > from && syscall(SYS_close_range, from, fd - 1, 0) != 0) {
                for (int k = from; k < fd; ++k) {
                    (void)close(k);
                }
            }
            from = fd + 1;
        }
    }
    if (syscall(SYS_close_range, from, ~0U, 0) != 0) {
        for (int k = from; k < 1024; ++k) {
            (void)close(k);
        }
    }
}

// What is left of the launcher once the program has ended and processes of
// its tree live on: a process of its own, out of the launcher's session and
// without its streams, that answers their calls until the last of them goes
// (the kernel reports that, from Linux 5.8, as the listener hanging up).
void leave_remnant()
{
    if (getpid() == 1 || !kernel_at_least(5, 8) || hung_up()) {
        return;  // (as PID 1, the namespace ends with the launcher)
    }
    write_coverage();
    const pid_t remnant = fork();
    if (remnant != 0) {
        return;
    }
    (void)setsid();
    [[maybe_unused]] const int moved = chdir("/");
    for (int number = 1; number < NSIG; ++number) {
        if (number != SIGKILL && number != SIGSTOP && number != wake_signal()) {
            (void)signal(number, SIG_DFL);
        }
    }
    (void)signal(SIGPIPE, SIG_IGN);
    (void)signal(SIGXFSZ, SIG_IGN);
    sigset_t all;
    sigfillset(&all);
    sigdelset(&all, wake_signal());
    (void)pthread_sigmask(SIG_UNBLOCK, &all, nullptr);
    reset_answering();
    start_answerer();
    // Each answering thread ends when no process is left to answer.
    for (int k = 0;; ++k) {
        pthread_mutex_lock(&answerers_lock);
        const bool more = k < answerer_count;
        const pthread_t next = more ? answerers[k] : pthread_t{};
        pthread_mutex_unlock(&answerers_lock);
        if (!more) {
            break;
        }
        (void)pthread_join(next, nullptr);
    }
    write_coverage();
    _exit(0);
}

// Ends the launcher as the program ended: by its exit status, or by the
// signal that ended it, without a core of its own.
[[noreturn]] void end_as(int status)
{
    if (WIFSIGNALED(status)) {
        const int number = WTERMSIG(status);
        write_coverage();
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
    // Not by exit: a thread left in an answer (see stop_answering) would
    // find the service torn down under it.
    write_coverage();
    (void)std::fflush(nullptr);
    _exit(WEXITSTATUS(status));
}

// Whether /proc shows this process's PID namespace, where the thread ids of
// calls are: a /proc of another namespace would name other processes.
bool proc_is_ours()
{
    char self[32];
    const ssize_t length = readlink("/proc/self", self, sizeof self - 1);
    if (length <= 0) {
        return false;
    }
    self[length] = '\0';
    return std::strtol(self, nullptr, 10) == static_cast<long>(getpid());
}

// The program's process, from fork to exec: its own process group where it
// takes one (with the terminal, if the launcher has it), death with the
// launcher, the filter, the launcher's signals back, then the program.
[[noreturn]] void become_program(int channel, pid_t launcher, bool terminal, char **argv)
{
    if (program_has_group) {
        (void)setpgid(0, 0);
    }
    if (program_has_group && terminal) {
        (void)hand_terminal(getpid(), false);
    }
    (void)prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    if (getppid() != launcher) {
        _exit(cannot_run);  // the launcher is gone already
    }
    int filter = -1;
    bool killable = false;
    if (const int error = install_filter(&filter, keeping_memory, &killable); error != 0) {
        send_message(channel, filter_failed, error, -1);
        write_coverage();
        _exit(bad_setting);
    }
    send_message(channel, listener_message, killable ? 1 : 0, filter);
    (void)close(filter);
    int no_error = 0;
    int no_fd = -1;
    if (receive_message(channel, &no_error, &no_fd) != go_ahead) {
        write_coverage();
        _exit(cannot_run);  // the launcher cannot answer, or is gone
    }
    give_back_signals();
    (void)setrlimit(RLIMIT_NOFILE, &program_files);
    write_coverage();
    execvp(argv[0], argv);
    send_message(channel, exec_failed, errno, -1);
    write_coverage();
    _exit(cannot_run);
}

// Waits for the program's process that failed before it ran.
void reap_program()
{
    while (waitpid(program, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (program_has_terminal) {
        (void)hand_terminal(getpgrp(), false);
    }
}

// Before the line that says why the program did not run: its process
// reaped, and the standard error the launcher was started with (kept aside
// in kept_error, or -1) back in place.
void unrun(int kept_error)
{
    if (kept_error >= 0) {
        (void)dup2(kept_error, STDERR_FILENO);
    }
    reap_program();
}

}  // namespace

int main(int argc, char *argv[])
{
    // A standard stream closed by whoever started the launcher stays closed
    // for the program, but holds /dev/null in the launcher until the
    // program's exec, so that none of the launcher's own descriptors takes
    // its number (and is taken for the stream).
    for (int fd = 0; fd < 3; ++fd) {
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            (void)open("/dev/null", O_RDWR | O_CLOEXEC);  // (the lowest free number: fd)
        }
    }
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
    if (!emulator::set_up(options.values, emulator::option_names, emulator::LogOpening::once, &service, &refusal)) {
        // Five words unquoted are five arguments: the first is taken for
        // the reply, the second for the program.
        const char *reply = options.values[emulator::reply_setting];
        const char *program_name = argv[options.program];
        const bool unquoted = reply != nullptr && reply[0] != '\0' && std::strpbrk(reply, " \t") == nullptr &&
                              program_name[0] != '\0' &&
                              std::strspn(program_name, "0123456789abcdefABCDEFxX") == std::strlen(program_name);
        fail(bad_setting, "%s%s", refusal.text,
             unquoted ? " (quote the five words as one argument: --reply \"W0 W1 W2 W3 W4\")" : "");
    }
    if (syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0) {
        fail_filter(errno);
    }
    if (sizes.seccomp_notif > largest_notification || sizes.seccomp_notif < sizeof(seccomp_notif) ||
        sizes.seccomp_notif_resp > largest_notification || sizes.seccomp_notif_resp < sizeof(seccomp_notif_resp)) {
        fail(bad_setting, "cannot supervise call 377: this kernel's notifications are of an unknown size");
    }
    if (emulator::replies(service)) {
        check_replies_can_be_written();
    }
    if (emulator::replies(service) && !proc_is_ours()) {
        fail(bad_setting, "cannot write replies: /proc is not mounted for this PID namespace (mount it, as "
                          "unshare --mount-proc does)");
    }

    sigset_t waited;
    take_signals(&waited);
    if (getrlimit(RLIMIT_NOFILE, &program_files) == 0 && program_files.rlim_cur < program_files.rlim_max) {
        rlimit raised = program_files;
        raised.rlim_cur = raised.rlim_max;
        (void)setrlimit(RLIMIT_NOFILE, &raised);
    }
    // Orphans of the program's tree become the launcher's children, so that
    // it stays an ancestor of every process it answers.
    (void)prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    const int terminal = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    const bool foreground = terminal >= 0 && tcgetpgrp(terminal) == getpgrp();
    if (terminal >= 0) {
        (void)close(terminal);
    }
    // (A pipeline started in the background is one too: fg hands it the
    // terminal later. Some shells join a pipeline's commands by sockets.)
    program_has_group = getpgrp() == getpid() && !(terminal >= 0 && (is_pipe(STDIN_FILENO) || is_pipe(STDOUT_FILENO)));
    keeping_memory = emulator::replies(service) && can_keep_memory();
    int channel[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, channel) != 0) {
        fail(bad_setting, "cannot start the program: %s", emulator::describe(errno));
    }
    const pid_t launcher = getpid();
    write_coverage();
    program = fork();
    if (program < 0) {
        fail(bad_setting, "cannot start the program: %s", emulator::describe(errno));
    }
    if (program == 0) {
        (void)close(channel[0]);
        become_program(channel[1], launcher, foreground, argv + options.program);
    }
    (void)close(channel[1]);
    // Both sides set the group, so that neither runs ahead of it.
    if (program_has_group) {
        (void)setpgid(program, program);
        program_has_terminal = foreground && hand_terminal(program, false);
    }

    int error = 0;
    int fd = -1;
    const char kind = receive_message(channel[0], &error, &fd);
    if (kind != listener_message || fd < 0) {
        reap_program();
        if (kind == filter_failed) {
            fail_filter(error);
        }
        fail(bad_setting, "cannot start the program");
    }
    listener = fd;
    taken_calls_wait = error == 1;
    (void)ioctl(listener, notif_set_flags, sync_wake_up);
    // The program's exec is handed to the launcher too, where it keeps
    // callers' memory: the answering starts before it, with the launcher's
    // descriptors put away first, and its standard error kept aside for the
    // one line that says the exec failed.
    const int kept_error = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    keep_only({listener, service.log_fd, channel[0], kept_error});
    if (const int not_started = start_answerer(); not_started != 0) {
        // Without the go-ahead the program's process ends, unrun.
        (void)close(channel[0]);
        unrun(kept_error);
        fail(bad_setting, "cannot answer calls: %s", emulator::describe(not_started));
    }
    send_message(channel[0], go_ahead, 0, -1);
    if (receive_message(channel[0], &error, &fd) == exec_failed) {
        stop_answering();
        unrun(kept_error);
        emulator::Problem shown{};
        char *const name = argv[options.program];
        emulator::quote(name, std::strlen(name), &shown);
        fail(error == ENOENT ? not_found : cannot_run, "cannot run %s: %s", shown.text, emulator::describe(error));
    }
    (void)close(channel[0]);
    if (kept_error >= 0) {
        (void)close(kept_error);
    }
    set_started();

    const int status = watch_program(waited);
    stop_answering();
    if (program_has_terminal) {
        (void)hand_terminal(getpgrp(), false);
    }
    leave_remnant();
    end_as(status);
}
