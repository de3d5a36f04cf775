// libschedinfo_emulator.so: an emulated kernel service behind Linux system
// call 377, so that callers of procsched can run their success and error
// paths on kernels that lack the call. One of two ways in to the same
// service (service.h); the other is the launcher, schedinfo-emulate,
// which reaches what this one cannot.
//
// Preloaded with LD_PRELOAD, it stands in for the C library's syscall().
// procsched enters the kernel through that function by way of the dynamic
// linker, both from libschedinfo.so and from schedinfo_obj.o linked into a
// dynamically linked program, so both reach this one. Call 377 is answered as
// the environment asks; every other call goes on to the C library unchanged.
//
//   SCHEDINFO_EMULATE_REPLY="w0 w1 w2 w3 w4"   succeed, with these words
//   SCHEDINFO_EMULATE_ERRNO=E                  fail: -1 and errno E
//   SCHEDINFO_EMULATE_SCRIPT=FILE              answer by the file's rules
//   SCHEDINFO_EMULATE_LOG=FILE                 append "SELECTOR STATUS ERRNO"
//                                              for every call 377
//
// At most one of the first three. None set (or set empty): call 377 goes to
// the kernel as well; so does a call that no rule of a script takes. A value
// that cannot be read, or another variable whose name begins with
// SCHEDINFO_EMULATE_ (a setting misspelt), stops the program before main with
// one line on standard error and exit status 127: a run against a service
// other than the one asked for would prove nothing.
//
// Out of reach: statically linked programs, code that enters the kernel by
// its own instruction, and programs started without the preload (a child
// whose environment drops LD_PRELOAD, a set-user-ID program).

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "service.h"

namespace {

const long emulated_call = 377;
const char *const setting_names[emulator::setting_count] = {"SCHEDINFO_EMULATE_REPLY", "SCHEDINFO_EMULATE_ERRNO",
                                                            "SCHEDINFO_EMULATE_SCRIPT", "SCHEDINFO_EMULATE_LOG"};

// Set once, before main; only read afterwards, but for the counts.
emulator::Service service;
bool active = false;

// How far below the writer's frame pointer its own frame and the C
// library's process_vm_writev below it may reach, with room to spare.
const std::uintptr_t writer_frames = 4096;

std::uintptr_t page_size = 4096;

// The C library's syscall(), found once by configure(); pthread_once orders
// that before every use.
using syscall_fn = long (*)(long, ...);
syscall_fn next_syscall;

// Ends the process: the settings cannot be honoured.
[[noreturn]] void refuse(const emulator::Refusal &refusal)
{
    static const char prefix[] = "libschedinfo_emulator: ";
    char line[sizeof prefix + sizeof refusal.text + 1];
    std::memcpy(line, prefix, sizeof prefix - 1);
    const std::size_t length = std::strlen(refusal.text);
    std::memcpy(line + sizeof prefix - 1, refusal.text, length);
    line[sizeof prefix - 1 + length] = '\n';
    [[maybe_unused]] const ssize_t written = write(2, line, sizeof prefix + length);
    _exit(127);
}

// A variable of the emulator's that is none of its settings: a setting
// misspelt, which would otherwise leave the program to the kernel without a
// word. The refusal names it and the settings.
void refuse_unknown_variables()
{
    static const char prefix[] = "SCHEDINFO_EMULATE_";
    for (char **entry = environ; *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, prefix, sizeof prefix - 1) != 0) {
            continue;
        }
        const char *equals = std::strchr(*entry, '=');
        const std::size_t length = equals != nullptr ? static_cast<std::size_t>(equals - *entry) : std::strlen(*entry);
        bool known = false;
        for (const char *name : setting_names) {
            known = known || (std::strlen(name) == length && std::strncmp(*entry, name, length) == 0);
        }
        if (!known) {
            emulator::Problem shown{};
            emulator::quote(*entry, length, &shown);
            emulator::Refusal refusal{};
            (void)std::snprintf(refusal.text, sizeof refusal.text,
                                "%s is not one of the emulator's settings, which are %s, %s, %s and %s", shown.text,
                                setting_names[0], setting_names[1], setting_names[2], setting_names[3]);
            refuse(refusal);
        }
    }
}

void configure()
{
    next_syscall = reinterpret_cast<syscall_fn>(dlsym(RTLD_NEXT, "syscall"));
    refuse_unknown_variables();
    const char *values[emulator::setting_count] = {};
    for (int s = 0; s < emulator::setting_count; ++s) {
        values[s] = std::getenv(setting_names[s]);
    }
    if (const long size = sysconf(_SC_PAGESIZE); size > 0) {
        page_size = static_cast<std::uintptr_t>(size);
    }
    emulator::Refusal refusal{};
    if (!emulator::set_up(values, setting_names, emulator::LogOpening::each_line, &service, &refusal)) {
        refuse(refusal);
    }
    // The paths made absolute go back into the environment, so that the
    // program's children, wherever they start, read the same script and
    // append to the same log.
    // NOLINTBEGIN(concurrency-mt-unsafe): before main, while the program has one thread
    if (service.script_path[0] != '\0') {
        (void)setenv(setting_names[emulator::script_setting], service.script_path, 1);
    }
    if (service.log_path[0] != '\0') {
        (void)setenv(setting_names[emulator::log_setting], service.log_path, 1);
    }
    // NOLINTEND(concurrency-mt-unsafe)
    active = emulator::active(service);
}

pthread_once_t configured = PTHREAD_ONCE_INIT;

// Before main, so that a bad setting stops the program before it runs.
__attribute__((constructor)) void configure_at_load()
{
    pthread_once(&configured, configure);
}

// A piece of the reply area to write, [begin, end), lying on one page.
struct Piece {
    std::uintptr_t begin;
    std::uintptr_t end;
};

// Adds [begin, end) to pieces, cut at page boundaries.
void add_pieces(std::uintptr_t begin, std::uintptr_t end, Piece *pieces, std::size_t *count)
{
    while (begin < end) {
        const std::uintptr_t page_end = (begin / page_size + 1) * page_size;
        const std::uintptr_t piece_end = page_end != 0 && page_end < end ? page_end : end;
        pieces[(*count)++] = {begin, piece_end};
        begin = piece_end;
    }
}

// Copies each local piece into this process's memory at its remote piece by
// way of a pipe: the kernel reads each into place and fails with EFAULT at a
// page that cannot be written, having written the pieces before. 0, or the
// error.
int write_through_pipe(const iovec *local, const iovec *remote, std::size_t count)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        return errno;
    }
    int error = 0;
    for (std::size_t k = 0; k < count && error == 0; ++k) {
        const auto length = static_cast<ssize_t>(local[k].iov_len);
        if (write(ends[1], local[k].iov_base, local[k].iov_len) != length) {
            error = errno != 0 ? errno : EIO;
        } else if (read(ends[0], remote[k].iov_base, remote[k].iov_len) != length) {
            error = errno == EFAULT ? EFAULT : EIO;
        }
    }
    (void)close(ends[0]);
    (void)close(ends[1]);
    return error;
}

// Writes the reply into this process at area, where the caller's stack
// pointer is caller_stack (a ReplyWriter, the context pointing at it). A
// plain copy would crash the program on an area it cannot write; the kernel
// copies instead, with process_vm_writev, and stops at the first page that
// cannot be written, having written those before it. Nothing below the
// caller's stack pointer is written: that is where this call's own frames
// run, and an area left there by a function that has returned is dead to the
// caller, so the call succeeds as a kernel's write there would.
__attribute__((noinline)) int copy_reply(std::uintptr_t caller_stack, std::uint64_t area, const unsigned char *reply)
{
    const auto begin = static_cast<std::uintptr_t>(area);
    const std::uintptr_t end = begin + emulator::reply_bytes;
    const std::uintptr_t keep_high = caller_stack;
    const std::uintptr_t keep_low = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)) - writer_frames;
    // At most two ranges around the part kept out, each on at most two pages.
    Piece pieces[4];
    std::size_t count = 0;
    if (keep_high <= begin || keep_low >= end) {
        add_pieces(begin, end, pieces, &count);
    } else {
        add_pieces(begin, keep_low > begin ? keep_low : begin, pieces, &count);
        add_pieces(keep_high < end ? keep_high : end, end, pieces, &count);
    }
    iovec local[4];
    iovec remote[4];
    std::size_t total = 0;
    for (std::size_t k = 0; k < count; ++k) {
        const std::size_t length = pieces[k].end - pieces[k].begin;
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast): process_vm_writev only reads its local pieces
        local[k] = {const_cast<unsigned char *>(reply) + (pieces[k].begin - begin), length};
        // NOLINTNEXTLINE(performance-no-int-to-ptr): the call's second argument word is the reply's address
        remote[k] = {reinterpret_cast<void *>(pieces[k].begin), length};
        total += length;
    }
    if (total == 0) {
        return 0;
    }
    const ssize_t written = process_vm_writev(getpid(), local, count, remote, count, 0);
    if (written == static_cast<ssize_t>(total)) {
        return 0;
    }
    if (written >= 0 || errno == EFAULT) {
        return EFAULT;
    }
    // Not allowed here (a sandbox that forbids the call): the kernel copies
    // through a pipe instead, which finds the pages that cannot be written
    // as well.
    return write_through_pipe(local, remote, count);
}

// copy_reply, with errno as it was: a call that succeeds leaves it alone.
__attribute__((noinline)) int write_reply(void *context, std::uint64_t area, const unsigned char *reply)
{
    const int saved = errno;
    const int error = copy_reply(*static_cast<const std::uintptr_t *>(context), area, reply);
    errno = saved;
    return error;
}

long forward(long number, const long word[6])
{
    if (next_syscall == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return next_syscall(number, word[0], word[1], word[2], word[3], word[4], word[5]);
}

}  // namespace

// The C library's generic system-call entry, with its declaration's exact
// signature. Every call reads six argument words, as the C library's own
// does: the kernel takes at most six, and unused ones are never looked at.
extern "C" __attribute__((visibility("default"))) long syscall(long number, ...) noexcept
{
    pthread_once(&configured, configure);
    va_list arguments;
    va_start(arguments, number);
    long word[6];
    for (long &w : word) {
        // cppcheck-suppress useStlAlgorithm ; each va_arg must come in order from this frame's own list
        w = va_arg(arguments, long);
    }
    va_end(arguments);

    if (number != emulated_call || !active) {
        return forward(number, word);
    }
    // The caller's stack pointer, just above this function's return address
    // and saved frame pointer: below it lie this call's own frames.
    std::uintptr_t caller_stack = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)) + 16;
    // The selector is a 32-bit int; the rest of its argument word is not its.
    const auto selector = static_cast<std::uint32_t>(word[0]);
    emulator::Outcome outcome =
        emulator::answer(service, selector, static_cast<std::uint64_t>(word[1]), write_reply, &caller_stack);
    if (outcome.rule == nullptr) {
        outcome.status = forward(number, word);
        outcome.error = outcome.status == -1 ? errno : 0;
    }
    emulator::log_answer(service, selector, outcome.status, outcome.error);
    if (outcome.rule != nullptr && outcome.error != 0) {
        errno = outcome.error;
    }
    return outcome.status;
}
