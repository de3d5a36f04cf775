#include "settings.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace emulator {
namespace {

// The kernel reports failures as -1 to -4095.
const int largest_errno = 4095;
// Numbers the kernel keeps for itself: restart requests (512 to 516), which
// would have an answered call made again, and codes that never leave it. A
// call answered with one would not fail as a program can see.
const int first_kernel_code = 512;
const int last_kernel_code = 529;

bool kernel_code(std::int64_t number)
{
    return number >= first_kernel_code && number <= last_kernel_code;
}

const char kernel_code_problem[] = " is one of the kernel's own codes, 512 to 529, which no call returns to a program";
// How much of a value a problem quotes.
const std::size_t quoted_bytes = 64;
const std::size_t quoted_in_full = static_cast<std::size_t>(-1);

// Text [begin, end) that a parser is looking at.
struct Span {
    const char *begin;
    const char *end;

    std::size_t size() const { return static_cast<std::size_t>(end - begin); }
    bool is(const char *word) const { return size() == std::strlen(word) && std::memcmp(begin, word, size()) == 0; }
};

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r';
}

// The next blank-separated token at or after *from, before end; moves *from
// past it. Empty when only blanks are left.
Span next_token(const char **from, const char *end)
{
    const char *p = *from;
    while (p != end && is_blank(*p)) {
        ++p;
    }
    const char *start = p;
    while (p != end && !is_blank(*p)) {
        ++p;
    }
    *from = p;
    return {start, p};
}

// Appends to a problem's text, cutting what does not fit.
void append(Problem *problem, const char *text)
{
    const std::size_t used = std::strlen(problem->text);
    const std::size_t room = sizeof problem->text - 1 - used;
    const std::size_t length = std::strlen(text);
    const std::size_t taken = length < room ? length : room;
    std::memcpy(problem->text + used, text, taken);
    problem->text[used + taken] = '\0';
}

void append_number(Problem *problem, std::size_t number)
{
    char digits[24];
    (void)std::snprintf(digits, sizeof digits, "%zu", number);
    append(problem, digits);
}

// A value in double quotes: printable ASCII as it is but for the quote and
// the backslash, which are escaped, and every other byte escaped, so that the
// problem stays one line whatever the value holds.
void append_quoted(Problem *problem, Span value, std::size_t most = quoted_bytes)
{
    append(problem, "\"");
    const bool cut = value.size() > most;
    const std::size_t shown = cut ? most : value.size();
    for (std::size_t k = 0; k < shown; ++k) {
        const auto byte = static_cast<unsigned char>(value.begin[k]);
        char escaped[8];
        if (byte == '"' || byte == '\\') {
            (void)std::snprintf(escaped, sizeof escaped, "\\%c", byte);
        } else if (byte == '\n') {
            (void)std::snprintf(escaped, sizeof escaped, "\\n");
        } else if (byte == '\t') {
            (void)std::snprintf(escaped, sizeof escaped, "\\t");
        } else if (byte < 0x20 || byte > 0x7e) {
            (void)std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
        } else {
            escaped[0] = static_cast<char>(byte);
            escaped[1] = '\0';
        }
        append(problem, escaped);
    }
    append(problem, cut ? "\"..." : "\"");
}

// Starts a problem's text afresh.
void restart(Problem *problem, const char *text)
{
    problem->text[0] = '\0';
    append(problem, text);
}

enum class Number { read, not_a_number, too_large };

// An unsigned 64-bit number, decimal or 0x hexadecimal, the whole of span.
Number read_unsigned(Span span, std::uint64_t *value)
{
    const char *p = span.begin;
    unsigned base = 10;
    if (span.size() > 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
    }
    if (p == span.end) {
        return Number::not_a_number;
    }
    std::uint64_t result = 0;
    bool too_large = false;
    for (; p != span.end; ++p) {
        unsigned digit = 0;
        if (*p >= '0' && *p <= '9') {
            digit = static_cast<unsigned>(*p - '0');
        } else if (base == 16 && *p >= 'a' && *p <= 'f') {
            digit = static_cast<unsigned>(*p - 'a' + 10);
        } else if (base == 16 && *p >= 'A' && *p <= 'F') {
            digit = static_cast<unsigned>(*p - 'A' + 10);
        } else {
            return Number::not_a_number;
        }
        // Every digit is looked at, so that "99999999999999999999z" is not a
        // number rather than one too large.
        too_large = too_large || result > (UINT64_MAX - digit) / base;
        result = result * base + digit;
    }
    if (too_large) {
        return Number::too_large;
    }
    *value = result;
    return Number::read;
}

// A signed number: decimal with an optional sign, limited to [lowest,
// highest]; or 0x hexadecimal for its bits, limited to `bits` bits.
Number read_signed(Span span, std::int64_t lowest, std::int64_t highest, int bits, std::int64_t *value)
{
    if (span.size() > 2 && span.begin[0] == '0' && (span.begin[1] == 'x' || span.begin[1] == 'X')) {
        std::uint64_t pattern = 0;
        const Number read = read_unsigned(span, &pattern);
        if (read != Number::read) {
            return read;
        }
        if (bits < 64 && (pattern >> bits) != 0) {
            return Number::too_large;
        }
        // The top bit of the pattern is the sign.
        const std::uint64_t sign = std::uint64_t{1} << (bits - 1);
        std::uint64_t extended = pattern;
        if (bits < 64 && (pattern & sign) != 0) {
            extended |= ~((sign << 1) - 1);
        }
        std::memcpy(value, &extended, sizeof extended);
        return Number::read;
    }
    Span digits = span;
    const bool negative = digits.size() > 0 && digits.begin[0] == '-';
    if (digits.size() > 0 && (digits.begin[0] == '-' || digits.begin[0] == '+')) {
        ++digits.begin;
    }
    // Decimal digits only: 0x comes without a sign.
    for (const char *p = digits.begin; p != digits.end; ++p) {
        if (*p < '0' || *p > '9') {
            return Number::not_a_number;
        }
    }
    if (digits.size() == 0) {
        return Number::not_a_number;
    }
    std::uint64_t magnitude = 0;
    const Number read = read_unsigned(digits, &magnitude);
    if (read != Number::read) {
        return read;
    }
    // Compared as magnitudes, so that the lowest value itself fits.
    const std::uint64_t limit =
        negative ? static_cast<std::uint64_t>(-(lowest + 1)) + 1 : static_cast<std::uint64_t>(highest);
    if (magnitude > limit) {
        return Number::too_large;
    }
    *value = negative ? -static_cast<std::int64_t>(magnitude - 1) - 1 : static_cast<std::int64_t>(magnitude);
    return Number::read;
}

// The reply's words from the tokens in [from, end).
bool read_words(const char *from, const char *end, std::uint64_t words[reply_words], Problem *problem)
{
    std::size_t count = 0;
    for (Span word = next_token(&from, end); word.size() > 0; word = next_token(&from, end)) {
        if (count < reply_words) {
            const Number read = read_unsigned(word, &words[count]);
            if (read != Number::read) {
                restart(problem, "word ");
                append_number(problem, count + 1);
                append(problem, " ");
                append_quoted(problem, word);
                append(problem, read == Number::too_large ? " does not fit in 64 bits"
                                                          : " is not a decimal or 0x hexadecimal number");
                return false;
            }
        }
        ++count;
    }
    if (count != reply_words) {
        restart(problem, "expected 5 words, got ");
        append_number(problem, count);
        return false;
    }
    return true;
}

// The error number that the C library names `name`, or 0. The names it
// leaves out are the aliases that <errno.h> defines on this platform.
int errno_by_name(Span name)
{
    if (name.is("EWOULDBLOCK")) {
        return EWOULDBLOCK;
    }
    if (name.is("EDEADLOCK")) {
        return EDEADLOCK;
    }
    if (name.is("ENOTSUP")) {
        return ENOTSUP;
    }
    for (int e = 1; e <= largest_errno; ++e) {
        const char *known = strerrorname_np(e);
        if (known != nullptr && name.is(known)) {
            return e;
        }
    }
    return 0;
}

bool read_error(Span text, int *number, Problem *problem)
{
    if (text.size() > 0 && text.begin[0] >= '0' && text.begin[0] <= '9') {
        std::uint64_t value = 0;
        const Number read = read_unsigned(text, &value);
        if (read == Number::read && kernel_code(static_cast<std::int64_t>(value))) {
            restart(problem, "");
            append_quoted(problem, text);
            append(problem, kernel_code_problem);
            return false;
        }
        if (read == Number::read && value >= 1 && value <= static_cast<std::uint64_t>(largest_errno)) {
            *number = static_cast<int>(value);
            return true;
        }
        if (read != Number::not_a_number) {
            restart(problem, "");
            append_quoted(problem, text);
            append(problem, " is out of the range of error numbers, 1 to 4095");
            return false;
        }
    } else if ((*number = errno_by_name(text)) != 0) {
        return true;
    }
    restart(problem, "");
    append_quoted(problem, text);
    append(problem, " is neither an error number nor an error name known to the C library");
    return false;
}

// A selector token into rule; false with the problem when it is none.
bool read_selector(Span token, Rule *rule, Problem *problem)
{
    if (token.is("*")) {
        rule->any_selector = true;
        return true;
    }
    std::int64_t value = 0;
    const Number read = read_signed(token, INT32_MIN, INT32_MAX, 32, &value);
    if (read == Number::read) {
        rule->any_selector = false;
        rule->selector = static_cast<std::uint32_t>(value);
        return true;
    }
    restart(problem, "selector ");
    append_quoted(problem, token);
    append(problem, read == Number::too_large ? " does not fit in 32 bits"
                                              : " is not *, a decimal integer or 0x hexadecimal bits");
    return false;
}

// A count token "xN" into rule.
bool read_count(Span token, Rule *rule, Problem *problem)
{
    const Span digits{token.begin + 1, token.end};
    bool decimal = digits.size() > 0;
    for (const char *p = digits.begin; p != digits.end; ++p) {
        decimal = decimal && *p >= '0' && *p <= '9';
    }
    std::uint64_t count = 0;
    const Number read = decimal ? read_unsigned(digits, &count) : Number::not_a_number;
    if (read == Number::read && count >= 1) {
        rule->count = count;
        return true;
    }
    restart(problem, "count ");
    append_quoted(problem, token);
    append(problem, read == Number::not_a_number ? " is not x followed by a decimal number"
                    : read == Number::too_large  ? " does not fit in 64 bits"
                                                 : " must be at least x1");
    return false;
}

// The answer of a rule: its keyword, then its arguments in [from, end).
bool read_answer(Span keyword, const char *from, const char *end, Rule *rule, Problem *problem)
{
    Problem inner{};
    if (keyword.is("reply")) {
        rule->answer = Answer::reply;
        if (read_words(from, end, rule->reply, &inner)) {
            return true;
        }
    } else if (keyword.is("errno") || keyword.is("status")) {
        const Span value = next_token(&from, end);
        const Span extra = next_token(&from, end);
        if (value.size() == 0 || extra.size() > 0) {
            restart(&inner, "expected one value, got ");
            append_number(&inner, value.size() == 0 ? 0 : extra.size() == 0 ? 1 : 2);
            if (extra.size() > 0) {
                append(&inner, " or more");
            }
        } else if (keyword.is("errno")) {
            rule->answer = Answer::error;
            if (read_error(value, &rule->error, &inner)) {
                return true;
            }
        } else {
            rule->answer = Answer::status;
            const Number read = read_signed(value, INT64_MIN, INT64_MAX, 64, &rule->status);
            // A status from -4095 to -1 is an error number by another name.
            const bool kernel_status = read == Number::read && rule->status < 0 && rule->status >= -last_kernel_code &&
                                       kernel_code(-rule->status);
            if (read == Number::read && rule->status != 0 && !kernel_status) {
                return true;
            }
            restart(&inner, "");
            append_quoted(&inner, value);
            append(&inner, kernel_status               ? kernel_code_problem
                           : read == Number::too_large ? " does not fit in 64 bits"
                           : read == Number::read      ? " is 0; a call that returns 0 has a reply: use reply"
                                                       : " is not a decimal integer or 0x hexadecimal bits");
        }
    } else {
        restart(problem, "answer ");
        append_quoted(problem, keyword);
        append(problem, " is none of reply, errno and status");
        return false;
    }
    restart(problem, "");
    append(problem, keyword.is("reply") ? "reply: " : keyword.is("errno") ? "errno: " : "status: ");
    append(problem, inner.text);
    return false;
}

// One line that is not blank and no comment.
bool read_rule(const char *line, const char *end, Rule *rule, Problem *problem)
{
    *rule = Rule{};
    const char *from = line;
    const Span selector = next_token(&from, end);
    if (!read_selector(selector, rule, problem)) {
        return false;
    }
    const Span keyword = next_token(&from, end);
    if (keyword.size() == 0) {
        restart(problem, "expected an answer after the selector: reply, errno or status");
        return false;
    }
    // The last token, when it starts with x, is the count.
    const char *arguments_end = end;
    while (arguments_end != from && is_blank(arguments_end[-1])) {
        --arguments_end;
    }
    const char *last = arguments_end;
    while (last != from && !is_blank(last[-1])) {
        --last;
    }
    if (last != arguments_end && *last == 'x') {
        if (!read_count({last, arguments_end}, rule, problem)) {
            return false;
        }
        arguments_end = last;
    }
    return read_answer(keyword, from, arguments_end, rule, problem);
}

}  // namespace

void quote(const char *value, std::size_t length, Problem *problem)
{
    restart(problem, "");
    append_quoted(problem, {value, value + length}, quoted_in_full);
}

bool read_reply(const char *text, std::size_t length, std::uint64_t words[reply_words], Problem *problem)
{
    return read_words(text, text + length, words, problem);
}

bool read_errno(const char *text, std::size_t length, int *number, Problem *problem)
{
    return read_error({text, text + length}, number, problem);
}

const Rule *take_call(const Rule *rules, std::uint64_t *calls_left, std::size_t count, std::uint32_t selector)
{
    for (std::size_t k = 0; k < count; ++k) {
        if (!rules[k].any_selector && rules[k].selector != selector) {
            continue;
        }
        if (rules[k].count == 0) {
            return &rules[k];
        }
        std::atomic_ref<std::uint64_t> left(calls_left[k]);
        std::uint64_t seen = left.load(std::memory_order_relaxed);
        while (seen > 0) {
            if (left.compare_exchange_weak(seen, seen - 1, std::memory_order_relaxed)) {
                return &rules[k];
            }
        }
    }
    return nullptr;
}

std::size_t script_capacity(const char *text, std::size_t length)
{
    std::size_t lines = 1;
    for (std::size_t k = 0; k < length; ++k) {
        lines += text[k] == '\n' ? 1 : 0;
    }
    return lines;
}

bool read_script(const char *text, std::size_t length, Rule *rules, std::size_t capacity, std::size_t *rules_read,
                 std::size_t *bad_line, Problem *problem)
{
    *rules_read = 0;
    const char *end = text + length;
    std::size_t number = 0;
    const char *line = text;
    for (;;) {
        ++number;
        const char *line_end = static_cast<const char *>(std::memchr(line, '\n', static_cast<std::size_t>(end - line)));
        const bool last_line = line_end == nullptr;
        if (last_line) {
            line_end = end;
        }
        const char *first = line;
        while (first != line_end && is_blank(*first)) {
            ++first;
        }
        if (first != line_end && *first != '#') {
            if (*rules_read == capacity) {
                *bad_line = number;
                restart(problem, "more rules than the script has lines");
                return false;
            }
            if (!read_rule(first, line_end, &rules[*rules_read], problem)) {
                *bad_line = number;
                return false;
            }
            ++*rules_read;
        }
        if (last_line) {
            return true;
        }
        line = line_end + 1;
    }
}

}  // namespace emulator
