// Writing a reply into the caller's memory (caller_memory.h).

#include "caller_memory.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "failure.h"
#include "map_query.h"
#include "service.h"

namespace launcher {

namespace {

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
        map_query::Record query{};
        query.size = sizeof query;
        query.query_addr = reached;
        if (ioctl(map, map_query::request, &query) != 0) {
            if (errno == ENOTTY) {
                return writable_by_text(map, begin, end, from_file);
            }
            if (errno != ENOENT) {
                return -1;
            }
            break;
        }
        if ((query.vma_flags & map_query::writable) == 0) {
            break;
        }
        reached = query.vma_end;
        *from_file = *from_file || query.inode != 0;
    }
    return static_cast<long long>((reached < end ? reached : end) - begin);
}

// Whether a call is still waiting for its answer: its caller is there, and
// has been all along.
bool still_waiting(int listener, std::uint64_t id)
{
    return ioctl(listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &id) == 0;
}

// The caller's memory and its map, opened for this call, then checked to be
// still the caller's: the call still waiting means that its thread has lived
// all along, so the thread id named it when they were opened, and the memory
// opened is its own (another thread's exec ends the call first). The
// descriptors hold that memory whatever happens next. false with *error set
// otherwise: caller_gone, or why the launcher may not write there.
bool open_caller_memory(const Call &call, int *memory, int *map, int *error)
{
    *memory = -1;
    *map = -1;
    // A thread not seen from this namespace (id 0) has no folder here.
    *error = ESRCH;
    if (call.tid > 0) {
        char path[40];
        (void)std::snprintf(path, sizeof path, "/proc/%d/mem", static_cast<int>(call.tid));
        *memory = open(path, O_RDWR | O_CLOEXEC);
        if (*memory >= 0) {
            (void)std::snprintf(path, sizeof path, "/proc/%d/maps", static_cast<int>(call.tid));
            *map = open(path, O_RDONLY | O_CLOEXEC);
        }
        *error = errno;
    }
    if (*map >= 0 && still_waiting(call.listener, call.id)) {
        return true;
    }
    for (int *fd : {memory, map}) {
        if (*fd >= 0) {
            (void)close(*fd);
            *fd = -1;
        }
    }
    if (!still_waiting(call.listener, call.id)) {
        *error = emulator::caller_gone;
    } else if (*error == ENOENT || *error == ESRCH || *error == 0) {
        *error = EPERM;
    }
    return false;
}

// Yama's ptrace_scope (0 where Yama is not there).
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

}  // namespace

int write_into_caller(void *context, std::uint64_t area, const unsigned char *reply)
{
    const Call &call = *static_cast<const Call *>(context);
    int memory = -1;
    int map = -1;
    int error = 0;
    if (!open_caller_memory(call, &memory, &map, &error)) {
        return error;
    }
    const std::uint64_t end = area + emulator::reply_bytes;
    bool from_file = false;
    const long long span = writable_span(map, area, end, &from_file);
    error = span >= 0 ? 0 : errno == ESRCH ? emulator::caller_gone : errno;
    // A file's page may have to be read in for the write (from a network
    // or FUSE file system, whose server may be a caller waiting here).
    if (span > 0 && from_file) {
        call.before_waiting();
    }
    // Writing through the memory, the kernel ignores the pages' protection:
    // the reply goes only as far as the caller itself could write, by the
    // map looked up just before; the call fails with EFAULT, as the
    // kernel's copy fails it, where it cannot go on.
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
            call.before_waiting();
        }
        if (tries > 0 || !still_waiting(call.listener, call.id) ||
            process_vm_readv(call.tid, &local, 1, &remote, 1, 0) != 1) {
            error = EFAULT;
            break;
        }
    }
    // Opened one after the other, the two are most often neighbours, and
    // then one call closes both.
    if (map != memory + 1 || syscall(SYS_close_range, memory, map, 0) != 0) {
        (void)close(memory);
        (void)close(map);
    }
    if (error == 0 && span < static_cast<long long>(emulator::reply_bytes)) {
        error = EFAULT;
    }
    return error;
}

void check_replies_can_be_written()
{
    const int scope = yama_scope();
    if (scope >= 3 || (scope == 2 && !holds_capability(CAP_SYS_PTRACE))) {
        fail(bad_setting,
             "cannot write replies: Yama's ptrace_scope is %d here, which lets %s write into another process's "
             "memory; the preload, libschedinfo_emulator.so, writes them from inside the program (errors and "
             "statuses need no writing: --errno, or a script without replies)",
             scope, scope == 2 ? "only a holder of CAP_SYS_PTRACE" : "no process");
    }
    if (!proc_is_ours()) {
        fail(bad_setting, "cannot write replies: /proc is not mounted for this PID namespace (mount it, as "
                          "unshare --mount-proc does)");
    }
}

}  // namespace launcher
