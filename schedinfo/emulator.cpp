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
//
// Neither set (or set empty): call 377 goes to the kernel as well. A value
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
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const long emulated_call = 377;
const char reply_setting[] = "SCHEDINFO_EMULATE_REPLY";
const char errno_setting[] = "SCHEDINFO_EMULATE_ERRNO";
// The service writes 88 bytes of reply, of which the caller asks for the
// first five words.
const int reply_words = 11;
const int asked_words = 5;
// The kernel reports failures as -1 to -4095.
const long largest_errno = 4095;

enum class Mode { inert, reply, fail };

// Set once, before main; only read afterwards. The reply holds the five
// words asked for and zeros behind them.
Mode mode = Mode::inert;
std::uint64_t reply[reply_words];
int error_number;

// The C library's syscall(), found once by configure(); pthread_once orders
// that before every use.
using syscall_fn = long (*)(long, ...);
syscall_fn next_syscall;

// Ends the process: the settings cannot be honoured. printf-style, so that
// the compiler checks every message's format against its arguments.
// NOLINTNEXTLINE(cert-dcl50-cpp): a parameter pack would give up that check
[[noreturn]] __attribute__((format(printf, 2, 3))) void refuse(const char *setting, const char *format, ...)
{
    char line[512];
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

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

// One unsigned 64-bit word, decimal or 0x hexadecimal, from [begin, end).
// Returns false when it is not such a number; *overflow tells why.
bool parse_word(const char *begin, const char *end, std::uint64_t *value, bool *overflow)
{
    unsigned base = 10;
    if (end - begin > 2 && begin[0] == '0' && (begin[1] == 'x' || begin[1] == 'X')) {
        base = 16;
        begin += 2;
    }
    if (begin == end) {
        return false;
    }
    std::uint64_t result = 0;
    for (const char *p = begin; p != end; ++p) {
        unsigned digit = 0;
        if (*p >= '0' && *p <= '9') {
            digit = static_cast<unsigned>(*p - '0');
        } else if (base == 16 && *p >= 'a' && *p <= 'f') {
            digit = static_cast<unsigned>(*p - 'a' + 10);
        } else if (base == 16 && *p >= 'A' && *p <= 'F') {
            digit = static_cast<unsigned>(*p - 'A' + 10);
        } else {
            return false;
        }
        if (result > (UINT64_MAX - digit) / base) {
            *overflow = true;
            return false;
        }
        result = result * base + digit;
    }
    *value = result;
    return true;
}

void read_reply(const char *text)
{
    int count = 0;
    for (const char *p = text;;) {
        while (is_blank(*p)) {
            ++p;
        }
        if (*p == '\0') {
            break;
        }
        const char *end = p;
        while (*end != '\0' && !is_blank(*end)) {
            ++end;
        }
        if (count < asked_words) {
            bool overflow = false;
            if (!parse_word(p, end, &reply[count], &overflow)) {
                const int shown = static_cast<int>(end - p < 64 ? end - p : 64);
                refuse(reply_setting,
                       overflow ? "word %d \"%.*s\" does not fit in 64 bits"
                                : "word %d \"%.*s\" is not a decimal or 0x hexadecimal number",
                       count + 1, shown, p);
            }
        }
        ++count;
        p = end;
    }
    if (count != asked_words) {
        refuse(reply_setting, "expected 5 words, got %d", count);
    }
}

// The error numbers that the C library names; the names it leaves out are
// the aliases that <errno.h> defines on this platform.
int errno_by_name(const char *name)
{
    static const struct {
        const char *alias;
        int number;
    } aliases[] = {{"EWOULDBLOCK", EWOULDBLOCK}, {"EDEADLOCK", EDEADLOCK}, {"ENOTSUP", ENOTSUP}};
    for (const auto &a : aliases) {
        if (std::strcmp(name, a.alias) == 0) {
            return a.number;
        }
    }
    for (int e = 1; e <= largest_errno; ++e) {
        const char *known = strerrorname_np(e);
        if (known != nullptr && std::strcmp(known, name) == 0) {
            return e;
        }
    }
    return 0;
}

void read_errno(const char *text)
{
    if (*text >= '0' && *text <= '9') {
        std::uint64_t value = 0;
        bool overflow = false;
        const bool number = parse_word(text, text + std::strlen(text), &value, &overflow);
        if (number && value >= 1 && value <= static_cast<std::uint64_t>(largest_errno)) {
            error_number = static_cast<int>(value);
            return;
        }
        if (number || overflow) {
            refuse(errno_setting, "\"%.64s\" is out of the range of error numbers, 1 to 4095", text);
        }
    } else if ((error_number = errno_by_name(text)) != 0) {
        return;
    }
    refuse(errno_setting, "\"%.64s\" is neither an error number nor an error name known to the C library", text);
}

const char *setting(const char *name)
{
    const char *value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

void configure()
{
    next_syscall = reinterpret_cast<syscall_fn>(dlsym(RTLD_NEXT, "syscall"));
    const char *reply_text = setting(reply_setting);
    const char *errno_text = setting(errno_setting);
    if (reply_text != nullptr && errno_text != nullptr) {
        refuse(reply_setting, "set together with %s; set one of the two", errno_setting);
    }
    if (reply_text != nullptr) {
        read_reply(reply_text);
        mode = Mode::reply;
    } else if (errno_text != nullptr) {
        read_errno(errno_text);
        mode = Mode::fail;
    }
}

pthread_once_t configured = PTHREAD_ONCE_INIT;

// Before main, so that a bad setting stops the program before it runs.
__attribute__((constructor)) void configure_at_load()
{
    pthread_once(&configured, configure);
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

    if (number == emulated_call && mode == Mode::reply) {
        // The whole reply area, as the service writes it.
        // NOLINTNEXTLINE(performance-no-int-to-ptr): the call's second argument word is the reply's address
        std::memcpy(reinterpret_cast<void *>(word[1]), reply, sizeof reply);
        return 0;
    }
    if (number == emulated_call && mode == Mode::fail) {
        errno = error_number;
        return -1;
    }
    if (next_syscall == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return next_syscall(number, word[0], word[1], word[2], word[3], word[4], word[5]);
}
