// Fuzz target: the parser of SCHEDINFO_EMULATE_SCRIPT's file, and the choice
// of rule for each call. Every line is judged a second time, independently,
// through the C library's number readers: the script is accepted exactly when
// every line is blank, a comment or a rule, it stops at the first line that is
// none, and each rule it reads says what its line says. Then calls are made
// against the rules read, and each must be answered by the rule that a plain
// reading of the script picks: the first that takes the selector and has
// calls left.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "oracle.h"
#include "settings.h"

namespace {

const std::size_t most_tokens = 16;
const std::size_t most_rules = 256;

[[noreturn]] void fail(const char *what, std::size_t line)
{
    (void)std::fprintf(stderr, "line %zu: %s\n", line, what);
    std::abort();
}

// A signed value: decimal with an optional sign within [lowest, highest], or
// 0x hexadecimal for `bits` bits.
bool signed_value(const char *text, std::size_t length, long long lowest, long long highest, int bits, long long *value)
{
    if (length > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        std::uint64_t pattern = 0;
        if (!oracle::word(text, length, &pattern) || (bits < 64 && pattern >> bits != 0)) {
            return false;
        }
        if (bits == 32) {
            *value = static_cast<std::int32_t>(static_cast<std::uint32_t>(pattern));
        } else {
            std::memcpy(value, &pattern, sizeof pattern);
        }
        return true;
    }
    // An optional sign, then decimal digits, of which leading zeros are left
    // out of the copy that strtoll reads (they may be more than it holds).
    const std::size_t sign = length > 0 && (text[0] == '+' || text[0] == '-') ? 1 : 0;
    std::size_t first = sign;
    if (length == sign) {
        return false;
    }
    for (std::size_t k = sign; k < length; ++k) {
        if (text[k] < '0' || text[k] > '9') {
            return false;
        }
    }
    while (length - first > 1 && text[first] == '0') {
        ++first;
    }
    char terminated[128];
    terminated[0] = sign != 0 ? text[0] : '+';
    if (length - first + 1 >= sizeof terminated) {
        return false;
    }
    std::memcpy(terminated + 1, text + first, length - first);
    terminated[length - first + 1] = '\0';
    errno = 0;
    char *end = nullptr;
    *value = std::strtoll(terminated, &end, 10);
    return errno == 0 && *end == '\0' && *value >= lowest && *value <= highest;
}

// One line, judged: false when it is no rule; otherwise *rule.
bool judge(const char *line, std::size_t length, emulator::Rule *rule)
{
    std::size_t offsets[most_tokens];
    std::size_t lengths[most_tokens];
    std::size_t count = oracle::tokens(line, length, most_tokens, offsets, lengths);
    if (count < 2 || count > most_tokens) {
        return false;
    }
    *rule = emulator::Rule{};
    const char *selector = line + offsets[0];
    if (lengths[0] == 1 && selector[0] == '*') {
        rule->any_selector = true;
    } else {
        long long value = 0;
        if (!signed_value(selector, lengths[0], INT32_MIN, INT32_MAX, 32, &value)) {
            return false;
        }
        rule->selector = static_cast<std::uint32_t>(value);
    }
    const char *last = line + offsets[count - 1];
    if (count > 2 && last[0] == 'x') {
        // x and decimal digits alone, read as a word (leading zeros and all).
        const std::size_t digits = lengths[count - 1] - 1;
        for (std::size_t k = 1; k <= digits; ++k) {
            if (last[k] < '0' || last[k] > '9') {
                return false;
            }
        }
        if (digits == 0 || !oracle::word(last + 1, digits, &rule->count) || rule->count == 0) {
            return false;
        }
        --count;
    }
    const char *keyword = line + offsets[1];
    const std::size_t values = count - 2;
    if (lengths[1] == 5 && std::memcmp(keyword, "reply", 5) == 0) {
        rule->answer = emulator::Answer::reply;
        if (values != emulator::reply_words) {
            return false;
        }
        for (std::size_t k = 0; k < values; ++k) {
            if (!oracle::word(line + offsets[2 + k], lengths[2 + k], &rule->reply[k])) {
                return false;
            }
        }
        return true;
    }
    if (lengths[1] == 5 && std::memcmp(keyword, "errno", 5) == 0) {
        rule->answer = emulator::Answer::error;
        return values == 1 && oracle::error(line + offsets[2], lengths[2], &rule->error);
    }
    if (lengths[1] == 6 && std::memcmp(keyword, "status", 6) == 0) {
        rule->answer = emulator::Answer::status;
        long long status = 0;
        if (values != 1 || !signed_value(line + offsets[2], lengths[2], INT64_MIN, INT64_MAX, 64, &status)) {
            return false;
        }
        rule->status = status;
        // -512 to -529 would be errno 512 to 529, the kernel's own codes.
        return status != 0 && (status > -512 || status < -529);
    }
    return false;
}

bool same(const emulator::Rule &a, const emulator::Rule &b)
{
    return a.any_selector == b.any_selector && (a.any_selector || a.selector == b.selector) && a.answer == b.answer &&
           a.count == b.count &&
           (a.answer != emulator::Answer::reply || std::memcmp(a.reply, b.reply, sizeof a.reply) == 0) &&
           (a.answer != emulator::Answer::error || a.error == b.error) &&
           (a.answer != emulator::Answer::status || a.status == b.status);
}

emulator::Rule rules[most_rules];
emulator::Rule expected[most_rules];
std::uint64_t calls_left[most_rules];
std::uint64_t model_left[most_rules];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const auto *text = reinterpret_cast<const char *>(data);
    const std::size_t capacity = emulator::script_capacity(text, size);
    if (capacity > most_rules) {
        return 0;
    }
    std::size_t read = 0;
    std::size_t bad_line = 0;
    emulator::Problem problem{};
    const bool accepted = emulator::read_script(text, size, rules, capacity, &read, &bad_line, &problem);

    // Every line judged, up to the first that is no rule.
    std::size_t rule_lines = 0;
    std::size_t first_bad = 0;
    std::size_t number = 0;
    for (std::size_t start = 0; first_bad == 0 && start <= size;) {
        ++number;
        const auto *newline = static_cast<const char *>(std::memchr(text + start, '\n', size - start));
        const std::size_t end = newline != nullptr ? static_cast<std::size_t>(newline - text) : size;
        std::size_t first = start;
        while (first < end && oracle::is_blank(text[first])) {
            ++first;
        }
        if (first < end && text[first] != '#') {
            if (!judge(text + first, end - first, &expected[rule_lines])) {
                first_bad = number;
            } else {
                ++rule_lines;
            }
        }
        start = end + 1;
    }
    if (accepted != (first_bad == 0)) {
        fail(accepted ? "accepted a line that is no rule" : problem.text, accepted ? first_bad : bad_line);
    }
    if (!accepted) {
        if (!oracle::one_line(problem.text)) {
            fail("a refusal that is no single line of text", bad_line);
        }
        if (bad_line != first_bad) {
            fail("refused another line than the first bad one", bad_line);
        }
        return 0;
    }
    if (read != rule_lines) {
        fail("read another number of rules than the script has", read);
    }
    for (std::size_t k = 0; k < read; ++k) {
        if (!same(rules[k], expected[k])) {
            fail("a rule read says other than its line", k + 1);
        }
    }

    // Calls with every rule's selector and one that no fixed selector takes,
    // round after round, against the plain reading of the rules.
    for (std::size_t k = 0; k < read; ++k) {
        calls_left[k] = model_left[k] = rules[k].count;
    }
    for (int round = 0; round < 3; ++round) {
        for (std::size_t c = 0; c <= read; ++c) {
            const std::uint32_t selector = c < read ? rules[c].selector : 0x5eed5eedU;
            const emulator::Rule *taken = emulator::take_call(rules, calls_left, read, selector);
            const emulator::Rule *model = nullptr;
            for (std::size_t k = 0; k < read && model == nullptr; ++k) {
                if ((rules[k].any_selector || rules[k].selector == selector) &&
                    (rules[k].count == 0 || model_left[k] > 0)) {
                    model = &rules[k];
                    model_left[k] -= rules[k].count == 0 ? 0 : 1;
                }
            }
            if (taken != model) {
                fail("a call was answered by another rule than the script says", c + 1);
            }
        }
    }
    return 0;
}
