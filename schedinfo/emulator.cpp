// libschedinfo_emulator.so: an emulated kernel service behind Linux system
// call 377, so that callers of procsched can run their success and error
// paths on kernels that lack the call.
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
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "emulator_settings.h"

namespace {

const long emulated_call = 377;
const char reply_setting[] = "SCHEDINFO_EMULATE_REPLY";
const char errno_setting[] = "SCHEDINFO_EMULATE_ERRNO";
const char script_setting[] = "SCHEDINFO_EMULATE_SCRIPT";
const char log_setting[] = "SCHEDINFO_EMULATE_LOG";
// The service writes 88 bytes of reply: the words asked for, zeros behind.
const int reply_area_words = 11;
// A script is read whole; this is more than any test of a caller needs.
const std::size_t largest_script = std::size_t{1} << 20;

// Set once, before main; only read afterwards, but for the counts.
// REPLY and ERRNO are a script of one rule that answers every call.
emulator::Rule single_rule;
const emulator::Rule *rules = nullptr;
std::size_t rule_count = 0;
// The calls each counted rule has left to answer (see take_call).
std::uint64_t *calls_left = nullptr;
// The log's path, opened for each line: a descriptor kept open could be
// closed by the program (closefrom) and its number given to a file of the
// program's own, which would then get the log's lines.
const char *log_path = nullptr;

// The C library's syscall(), found once by configure(); pthread_once orders
// that before every use.
using syscall_fn = long (*)(long, ...);
syscall_fn next_syscall;

// Ends the process: the settings cannot be honoured. printf-style, so that
// the compiler checks every message's format against its arguments.
// NOLINTNEXTLINE(cert-dcl50-cpp): a parameter pack would give up that check
[[noreturn]] __attribute__((format(printf, 2, 3))) void refuse(const char *setting, const char *format, ...)
{
    char line[768];
    int used = std::snprintf(line, sizeof line, "libschedinfo_emulator: %s: ", setting);
    va_list details;
    va_start(details, format);
    used += std::vsnprintf(line + used, sizeof line - static_cast<std::size_t>(used), format, details);
    va_end(details);
    const std::size_t length =
        used < static_cast<int>(sizeof line) - 1 ? static_cast<std::size_t>(used) : sizeof line - 2;
    line[length] = '\n';
    [[maybe_unused]] const ssize_t written = write(2, line, length + 1);
    _exit(127);
}

const char *setting(const char *name)
{
    const char *value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

const char *describe(int error)
{
    const char *text = strerrordesc_np(error);
    return text != nullptr ? text : "unknown error";
}

// The whole of a script file, NUL-terminated, for the caller to free; or
// refused. shown is the path as refusals quote it.
char *read_file(const char *path, const emulator::Problem &shown, std::size_t *length)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    struct stat facts {};
    if (fd < 0 || fstat(fd, &facts) != 0) {
        refuse(script_setting, "%s cannot be read: %s", shown.text, describe(errno));
    }
    if (!S_ISREG(facts.st_mode) || static_cast<std::size_t>(facts.st_size) > largest_script) {
        refuse(script_setting, "%s cannot be read: not a file of at most 1 MiB", shown.text);
    }
    auto *text = static_cast<char *>(std::malloc(static_cast<std::size_t>(facts.st_size) + 1));
    if (text == nullptr) {
        refuse(script_setting, "%s cannot be read: out of memory", shown.text);
    }
    const auto size = static_cast<std::size_t>(facts.st_size);
    std::size_t got = 0;
    while (got < size) {
        const ssize_t more = read(fd, text + got, size - got);
        if (more < 0 && errno == EINTR) {
            continue;
        }
        if (more < 0) {
            refuse(script_setting, "%s cannot be read: %s", shown.text, describe(errno));
        }
        if (more == 0) {
            break;  // the file shrank meanwhile
        }
        got += static_cast<std::size_t>(more);
    }
    (void)close(fd);
    text[got] = '\0';
    *length = got;
    return text;
}

void load_script(const char *path)
{
    emulator::Problem shown{};
    emulator::quote(path, std::strlen(path), &shown);
    std::size_t length = 0;
    char *text = read_file(path, shown, &length);
    const std::size_t capacity = emulator::script_capacity(text, length);
    auto *read_rules = static_cast<emulator::Rule *>(std::calloc(capacity, sizeof(emulator::Rule)));
    calls_left = static_cast<std::uint64_t *>(std::calloc(capacity, sizeof(std::uint64_t)));
    if (read_rules == nullptr || calls_left == nullptr) {
        refuse(script_setting, "out of memory for %zu rules", capacity);
    }
    std::size_t bad_line = 0;
    emulator::Problem problem{};
    if (!emulator::read_script(text, length, read_rules, capacity, &rule_count, &bad_line, &problem)) {
        refuse(script_setting, "%s line %zu: %s", shown.text, bad_line, problem.text);
    }
    std::free(text);
    for (std::size_t k = 0; k < rule_count; ++k) {
        calls_left[k] = read_rules[k].count;
    }
    rules = read_rules;
}

void configure()
{
    next_syscall = reinterpret_cast<syscall_fn>(dlsym(RTLD_NEXT, "syscall"));
    const char *modes[] = {reply_setting, errno_setting, script_setting};
    const char *chosen = nullptr;
    for (const char *mode : modes) {
        if (setting(mode) != nullptr && chosen != nullptr) {
            refuse(chosen, "set together with %s; set one of them", mode);
        }
        chosen = setting(mode) != nullptr ? mode : chosen;
    }
    emulator::Problem problem{};
    single_rule.any_selector = true;
    if (const char *text = setting(reply_setting)) {
        single_rule.answer = emulator::Answer::reply;
        if (!emulator::read_reply(text, std::strlen(text), single_rule.reply, &problem)) {
            refuse(reply_setting, "%s", problem.text);
        }
    } else if (const char *name = setting(errno_setting)) {
        single_rule.answer = emulator::Answer::error;
        if (!emulator::read_errno(name, std::strlen(name), &single_rule.error, &problem)) {
            refuse(errno_setting, "%s", problem.text);
        }
    } else if (const char *path = setting(script_setting)) {
        load_script(path);
    }
    if (chosen != nullptr && chosen != script_setting) {
        rules = &single_rule;
        rule_count = 1;
    }
    if (const char *path = setting(log_setting)) {
        // Opened once here to refuse a log that cannot be, then for each line.
        if (const int log_fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666); log_fd >= 0) {
            (void)close(log_fd);
        } else {
            emulator::Problem shown{};
            emulator::quote(path, std::strlen(path), &shown);
            refuse(log_setting, "%s cannot be opened for appending: %s", shown.text, describe(errno));
        }
        // A copy: the program may change its environment.
        log_path = strdup(path);
        if (log_path == nullptr) {
            refuse(log_setting, "out of memory");
        }
    }
}

pthread_once_t configured = PTHREAD_ONCE_INIT;

// Before main, so that a bad setting stops the program before it runs.
__attribute__((constructor)) void configure_at_load()
{
    pthread_once(&configured, configure);
}

// The calling thread's stack, [lowest, top), found once per thread; both 0
// when it cannot be found.
struct Stack {
    std::uintptr_t lowest;
    std::uintptr_t top;
};

Stack thread_stack()
{
    __attribute__((tls_model("initial-exec"))) static thread_local Stack stack{};
    __attribute__((tls_model("initial-exec"))) static thread_local bool looked = false;
    if (!looked) {
        looked = true;
        pthread_attr_t attributes;
        void *lowest = nullptr;
        std::size_t size = 0;
        if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
            if (pthread_attr_getstack(&attributes, &lowest, &size) == 0) {
                stack.lowest = reinterpret_cast<std::uintptr_t>(lowest);
                stack.top = stack.lowest + size;
            }
            pthread_attr_destroy(&attributes);
        }
    }
    return stack;
}

// Writes the reply where the caller's second argument word points, as the
// kernel does: an area that cannot be written in full makes the call fail
// with EFAULT, and the program goes on. procsched keeps its reply area in its
// own stack frame. When this frame lies on the thread's own stack (not on a
// coroutine's, or a signal handler's other stack), everything between it and
// the top of that stack is mapped and writable: an area there is written
// directly. Any other goes through process_vm_writev, which copies into this
// process the way the kernel copies a reply, page by page, and reports
// EFAULT where a page cannot be written.
bool write_reply(long address, const std::uint64_t words[emulator::reply_words])
{
    std::uint64_t area[reply_area_words] = {};
    std::memcpy(area, words, emulator::reply_words * sizeof words[0]);
    const auto begin = static_cast<std::uintptr_t>(address);
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    const Stack stack = thread_stack();
    const bool on_thread_stack = here >= stack.lowest && here < stack.top;
    if (on_thread_stack && begin > here && begin + sizeof area > begin && begin + sizeof area <= stack.top) {
        // NOLINTNEXTLINE(performance-no-int-to-ptr): the call's second argument word is the reply's address
        std::memcpy(reinterpret_cast<void *>(begin), area, sizeof area);
        return true;
    }
    // One piece per page, so that what lies before a page that cannot be
    // written is written, as the kernel's copy leaves it.
    const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const std::uintptr_t next_page = (begin / page + 1) * page;
    const std::size_t first = next_page - begin < sizeof area ? next_page - begin : sizeof area;
    iovec local{area, sizeof area};
    // NOLINTBEGIN(performance-no-int-to-ptr): the call's second argument word is the reply's address
    iovec remote[2] = {{reinterpret_cast<void *>(begin), first},
                       {reinterpret_cast<void *>(begin + first), sizeof area - first}};
    // NOLINTEND(performance-no-int-to-ptr)
    const ssize_t written = process_vm_writev(getpid(), &local, 1, remote, first < sizeof area ? 2 : 1, 0);
    if (written == static_cast<ssize_t>(sizeof area)) {
        return true;
    }
    if (written < 0 && errno != EFAULT) {
        // Not allowed here (a sandbox that forbids the call): write directly,
        // as an emulator without the check would.
        // NOLINTNEXTLINE(performance-no-int-to-ptr): the call's second argument word is the reply's address
        std::memcpy(reinterpret_cast<void *>(begin), area, sizeof area);
        return true;
    }
    return false;
}

// Appends "SELECTOR STATUS ERRNO" to the log, in one write so that the lines
// of threads that call at once never interleave; errno is left as it was. A
// line that cannot be written is lost: there is nobody to tell.
void log_call(std::uint32_t selector, long status, int error)
{
    const int saved = errno;
    char line[80];
    const int length =
        std::snprintf(line, sizeof line, "%d %ld %d\n", static_cast<std::int32_t>(selector), status, error);
    const int fd = open(log_path, O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd >= 0) {
        [[maybe_unused]] const ssize_t written = write(fd, line, static_cast<std::size_t>(length));
        (void)close(fd);
    }
    errno = saved;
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

    if (number != emulated_call || (rule_count == 0 && log_path == nullptr)) {
        return forward(number, word);
    }
    // The selector is a 32-bit int; the rest of its argument word is not its.
    const auto selector = static_cast<std::uint32_t>(word[0]);
    const emulator::Rule *rule = emulator::take_call(rules, calls_left, rule_count, selector);
    long status = -1;
    int error = 0;
    if (rule == nullptr) {
        status = forward(number, word);
        error = status == -1 ? errno : 0;
    } else if (rule->answer == emulator::Answer::reply) {
        status = write_reply(word[1], rule->reply) ? 0 : -1;
        error = status == 0 ? 0 : EFAULT;
    } else if (rule->answer == emulator::Answer::error) {
        error = rule->error;
    } else {
        status = static_cast<long>(rule->status);
    }
    if (log_path != nullptr) {
        log_call(selector, status, error);
    }
    if (rule != nullptr && error != 0) {
        errno = error;
    }
    return status;
}
