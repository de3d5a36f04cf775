// Fuzz target: SCHEDINFO_EMULATE_ERRNO's parser. Any text is accepted exactly
// when it is an error number from 1 to 4095, but for the kernel's own 512 to
// 529, or a name of an error that the C library names (or an alias of
// <errno.h>), and then it is that error.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "oracle.h"
#include "settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const auto *text = reinterpret_cast<const char *>(data);
    int number = 0;
    emulator::Problem problem{};
    const bool accepted = emulator::read_errno(text, size, &number, &problem);
    int expected = 0;
    const bool valid = oracle::error(text, size, &expected);
    if (!accepted && !oracle::one_line(problem.text)) {
        (void)std::fprintf(stderr, "a refusal that is no single line of text\n");
        std::abort();
    }
    if (accepted != valid || (accepted && number != expected)) {
        (void)std::fprintf(stderr, "accepted %d as %d, valid %d as %d: %s\n", accepted, number, valid, expected,
                           problem.text);
        std::abort();
    }
    // A name that is accepted is the C library's name for the number, or an
    // alias that <errno.h> gives it.
    if (accepted && size > 0 && (text[0] < '0' || text[0] > '9')) {
        const char *name = strerrorname_np(number);
        const bool named = name != nullptr && std::strlen(name) == size && std::memcmp(name, text, size) == 0;
        const bool alias = number == EAGAIN || number == EDEADLK || number == EOPNOTSUPP;
        if (!named && !alias) {
            (void)std::fprintf(stderr, "accepted a name the C library does not give %d\n", number);
            std::abort();
        }
    }
    return 0;
}
