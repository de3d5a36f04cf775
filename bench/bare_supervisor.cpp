// The floor under schedinfo-emulate's cost: a supervisor that does nothing
// but the kernel's round trip. It runs a program under a seccomp filter that
// hands call 377 to it, as the launcher does, and answers every call with
// the status 7 as soon as it has taken it, with the kernel's synchronous
// wake-up where it has one (Linux 6.6). With --reply it answers with a
// reply, written the sound way and no other: the caller's /proc/TID/mem
// opened, the call checked to be still waiting, the 88 bytes written, the
// memory closed, then 0. With --reply-mapped it also holds the write to the
// caller's map, as a reply must not land in a page the caller may not write
// (the kernel's own copy would fail there): the map opened beside the
// memory, the area looked up in it (PROCMAP_QUERY, Linux 6.11), both closed.
// tools/bench runs call_cost under it and under the launcher in turn: the
// launcher's answers cost what this costs, and what the launcher does
// besides. With --errno-in-place it supervises nothing: it puts itself
// under a filter that answers call 377 with EPERM and becomes the program,
// the floor under a start under the launcher's --errno.
//
//   bare_supervisor [--reply | --reply-mapped | --errno-in-place] PROGRAM [ARGS...]

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "map_query.h"

namespace {

// Linux 6.6's, which older headers lack.
const unsigned long notif_set_flags = _IOW('!', 4, std::uint64_t);
const std::uint64_t sync_wake_up = 1;

int filter_call_377()
{
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 377, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog filter{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        return -1;
    }
    return static_cast<int>(syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER,
                                    SECCOMP_FILTER_FLAG_NEW_LISTENER | SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV,
                                    &filter));
}

// The listener crosses from the program's process over a socket pair.
struct Envelope {
    char byte = 'L';
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};

    Envelope()
    {
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
    }
};

pid_t program = -1;
int program_status = 0;

// The reply 1 2 3 4 5, as the launcher writes it: the five words, then zeros.
const std::uint64_t reply[11] = {1, 2, 3, 4, 5};

// Writes the reply into the caller's area the sound way, held to its map
// when mapped is set: 0, or the error that the call then fails with.
int write_reply(int listener, const seccomp_notif &notification, bool mapped)
{
    char path[40];
    (void)std::snprintf(path, sizeof path, "/proc/%d/mem", static_cast<int>(notification.pid));
    const int memory = open(path, O_RDWR | O_CLOEXEC);
    if (memory < 0) {
        return errno;
    }
    int map = -1;
    if (mapped) {
        (void)std::snprintf(path, sizeof path, "/proc/%d/maps", static_cast<int>(notification.pid));
        map = open(path, O_RDONLY | O_CLOEXEC);
    }
    const std::uint64_t area = notification.data.args[1];
    std::uint64_t id = notification.id;
    map_query::Record query{};
    query.size = sizeof query;
    query.query_addr = area;
    int error = 0;
    // (A call gone needs no answer; every other failure is the area's.)
    const bool writable =
        !mapped || (ioctl(map, map_query::request, &query) == 0 && (query.vma_flags & map_query::writable) != 0 &&
                    query.vma_end >= area + sizeof reply);
    if (ioctl(listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &id) != 0) {
        error = ENOENT;
    } else if (!writable ||
               pwrite(memory, reply, sizeof reply, static_cast<off_t>(area)) != static_cast<ssize_t>(sizeof reply)) {
        error = EFAULT;
    }
    (void)close(memory);
    if (map >= 0) {
        (void)close(map);
    }
    return error;
}

// Reaps the program: once the last process under the filter is gone, the
// listener's waits end.
void *reap(void * /*unused*/)
{
    while (waitpid(program, &program_status, 0) < 0 && errno == EINTR) {
    }
    return nullptr;
}

}  // namespace

// Call 377 answered EPERM by the filter itself, and the program run in
// this process.
int run_in_place(char *argv[])
{
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 377, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog filter{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    if (argv[0] == nullptr || (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 && errno != EPERM) ||
        syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) != 0) {
        (void)std::fprintf(stderr, "bare_supervisor: no program, or no filter\n");
        return 125;
    }
    execvp(argv[0], argv);
    return 127;
}

int main(int argc, char *argv[])
{
    if (argc > 1 && std::strcmp(argv[1], "--errno-in-place") == 0) {
        return run_in_place(argv + 2);
    }
    const bool mapped = argc > 1 && std::strcmp(argv[1], "--reply-mapped") == 0;
    const bool replies = mapped || (argc > 1 && std::strcmp(argv[1], "--reply") == 0);
    argv += replies ? 1 : 0;
    argc -= replies ? 1 : 0;
    int channel[2];
    if (argc < 2 || socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, channel) != 0) {
        (void)std::fprintf(stderr,
                           "usage: bare_supervisor [--reply | --reply-mapped | --errno-in-place] PROGRAM [ARGS...]\n");
        return 2;
    }
    program = fork();
    if (program == 0) {
        const int listener = filter_call_377();
        if (listener < 0) {
            _exit(125);
        }
        Envelope envelope;
        cmsghdr *header = CMSG_FIRSTHDR(&envelope.message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &listener, sizeof listener);
        if (sendmsg(channel[1], &envelope.message, 0) != 1) {
            _exit(125);
        }
        (void)close(listener);
        execvp(argv[1], argv + 1);
        _exit(127);
    }
    (void)close(channel[1]);
    Envelope envelope;
    int listener = -1;
    const cmsghdr *header = program < 0 || recvmsg(channel[0], &envelope.message, MSG_CMSG_CLOEXEC) != 1
                                ? nullptr
                                : CMSG_FIRSTHDR(&envelope.message);
    if (header == nullptr) {
        (void)std::fprintf(stderr, "bare_supervisor: the program could not be put under the filter\n");
        return 125;
    }
    std::memcpy(&listener, CMSG_DATA(header), sizeof listener);
    (void)ioctl(listener, notif_set_flags, sync_wake_up);
    pthread_t reaper{};
    if (pthread_create(&reaper, nullptr, reap, nullptr) != 0) {
        return 125;
    }
    // The kernel's structures as this one's headers know them; a newer
    // kernel takes them as they are. A call whose caller went first is
    // ENOENT, and so is every wait once no process is left.
    seccomp_notif notification{};
    seccomp_notif_resp response{};
    for (;;) {
        std::memset(&notification, 0, sizeof notification);
        if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &notification) != 0) {
            if (errno == EINTR || (errno == ENOENT && pthread_tryjoin_np(reaper, nullptr) != 0)) {
                continue;
            }
            break;
        }
        response = seccomp_notif_resp{};
        response.id = notification.id;
        if (!replies) {
            response.val = 7;
        } else if (const int error = write_reply(listener, notification, mapped); error != 0) {
            response.error = -error;
        }
        (void)ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response);
    }
    return WIFEXITED(program_status) ? WEXITSTATUS(program_status) : 128 + WTERMSIG(program_status);
}
