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
// that cannot be read stops the program before main with one line on
// standard error and exit status 127: a run against a service other than the
// one asked for would prove nothing.
//
// Out of reach: statically linked programs, code that enters the kernel by
// its own instruction, and programs started without the preload (a child
// whose environment drops LD_PRELOAD, a set-user-ID program).

#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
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

void configure()
{
    next_syscall = reinterpret_cast<syscall_fn>(dlsym(RTLD_NEXT, "syscall"));
    const char *values[emulator::setting_count] = {};
    for (int s = 0; s < emulator::setting_count; ++s) {
        values[s] = std::getenv(setting_names[s]);
    }
    emulator::Refusal refusal{};
    if (!emulator::set_up(values, setting_names, &service, &refusal)) {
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
    const std::uintptr_t caller_stack = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)) + 16;
    // The selector is a 32-bit int; the rest of its argument word is not its.
    const auto selector = static_cast<std::uint32_t>(word[0]);
    emulator::Outcome outcome =
        emulator::answer(service, selector, 0, static_cast<std::uint64_t>(word[1]), caller_stack);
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
