// One-line failures of the launcher, and its coverage counts (failure.h).

#include "failure.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef SCHEDINFO_COVERAGE
// gcov writes its counts at exit, which neither exec nor _exit runs.
extern "C" void __gcov_dump();   // NOLINT(bugprone-reserved-identifier): gcov's own
extern "C" void __gcov_reset();  // NOLINT(bugprone-reserved-identifier): gcov's own
#endif

namespace launcher {

namespace {

// Writes the line, in one write, so that lines of two processes never mix.
void write_line(const char *format, va_list details)
{
    char line[1536];
    int used = std::snprintf(line, sizeof line, "schedinfo-emulate: ");
    used += std::vsnprintf(line + used, sizeof line - static_cast<std::size_t>(used), format, details);
    const std::size_t length =
        used < static_cast<int>(sizeof line) - 1 ? static_cast<std::size_t>(used) : sizeof line - 2;
    line[length] = '\n';
    [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, line, length + 1);
}

}  // namespace

// NOLINTNEXTLINE(cert-dcl50-cpp): a parameter pack would give up the compiler's check of the format
void fail(int status, const char *format, ...)
{
    va_list details;
    va_start(details, format);
    write_line(format, details);
    va_end(details);
    std::exit(status);  // NOLINT(concurrency-mt-unsafe): called before any thread of the launcher's starts
}

// NOLINTNEXTLINE(cert-dcl50-cpp): a parameter pack would give up the compiler's check of the format
void say(const char *format, ...)
{
    va_list details;
    va_start(details, format);
    write_line(format, details);
    va_end(details);
}

const char *error_name(int error)
{
    const char *name = strerrorname_np(error);
    return name != nullptr ? name : "?";
}

void write_coverage()
{
#ifdef SCHEDINFO_COVERAGE
    __gcov_dump();
    __gcov_reset();
#endif
}

}  // namespace launcher
