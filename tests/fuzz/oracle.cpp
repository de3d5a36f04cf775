/*
 * Decides what a piece of setting text means, as the yardstick for the fuzz targets. Input comes
 * as a pointer and a length, with no terminator needed; only one_line reads up to a NUL. Text that
 * starts with a digit goes from error to word, which checks the digits, drops leading zeros and
 * has terminated make the copy that strtoull reads. Nothing is kept between calls.
 */
#include "oracle.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace oracle {
namespace {

bool all_of(const char *text, std::size_t length, const char *allowed)
{
    for (std::size_t k = 0; k < length; ++k) {
        // strchr also finds the terminator of its string, so a NUL in the text would pass without
        // the second test.
        if (std::strchr(allowed, text[k]) == nullptr || text[k] == '\0') {
            return false;
        }
    }
    return length > 0;
}

}  // namespace

bool terminated(const char *text, std::size_t length, char (&copy)[128])
{
    if (length >= sizeof copy || std::memchr(text, '\0', length) != nullptr) {
        return false;
    }
    std::memcpy(copy, text, length);
    copy[length] = '\0';
    return true;
}

bool one_line(const char *text)
{
    for (const char *p = text; *p != '\0'; ++p) {
        // Bytes from 0x80 up are refused whether char is signed (negative, below 0x20) or not
        // (above 0x7e).
        if (*p < 0x20 || *p > 0x7e) {
            return false;
        }
    }
    return *text != '\0';
}

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r';
}

std::size_t tokens(const char *text, std::size_t length, std::size_t most, std::size_t *offsets, std::size_t *lengths)
{
    std::size_t count = 0;
    std::size_t k = 0;
    while (k < length) {
        if (is_blank(text[k])) {
            ++k;
            continue;
        }
        const std::size_t start = k;
        while (k < length && !is_blank(text[k])) {
            ++k;
        }
        // Counting goes on past the arrays' end, so a caller can tell too many tokens from just
        // enough.
        if (count < most) {
            offsets[count] = start;
            lengths[count] = k - start;
        }
        ++count;
    }
    return count;
}

bool word(const char *text, std::size_t length, std::uint64_t *value)
{
    const bool hexadecimal = length > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    if (hexadecimal ? !all_of(text + 2, length - 2, "0123456789abcdefABCDEF") : !all_of(text, length, "0123456789")) {
        return false;
    }
    // Leading zeros make a decimal word longer than the copy takes, but not
    // larger: they go first.
    std::size_t skipped = hexadecimal ? 2 : 0;
    // The last digit stays, so "000" is read as "0" and not as an empty string.
    while (length - skipped > 1 && text[skipped] == '0') {
        ++skipped;
    }
    char copy[128];
    if (!terminated(text + skipped, length - skipped, copy)) {
        return false;
    }
    // strtoull reports a value of 2^64 or more only through errno, which it never clears itself.
    errno = 0;
    char *end = nullptr;
    *value = std::strtoull(copy, &end, hexadecimal ? 16 : 10);
    return errno == 0 && *end == '\0';
}

bool error(const char *text, std::size_t length, int *number)
{
    if (length > 0 && text[0] >= '0' && text[0] <= '9') {
        std::uint64_t value = 0;
        // 512 to 529 are the kernel's own codes, which no call returns.
        if (word(text, length, &value) && value >= 1 && value <= 4095 && (value < 512 || value > 529)) {
            *number = static_cast<int>(value);
            return true;
        }
        return false;
    }
    // strerrorname_np gives one name per number, so the loop below would miss these second names.
    static const struct {
        const char *name;
        int number;
    } aliases[] = {{"EWOULDBLOCK", EWOULDBLOCK}, {"EDEADLOCK", EDEADLOCK}, {"ENOTSUP", ENOTSUP}};
    for (const auto &alias : aliases) {
        if (length == std::strlen(alias.name) && std::memcmp(text, alias.name, length) == 0) {
            *number = alias.number;
            return true;
        }
    }
    for (int e = 1; e <= 4095; ++e) {
        const char *name = strerrorname_np(e);
        if (name != nullptr && length == std::strlen(name) && std::memcmp(text, name, length) == 0) {
            *number = e;
            return true;
        }
    }
    return false;
}

}  // namespace oracle
