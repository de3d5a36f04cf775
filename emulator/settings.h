// The settings of libschedinfo_emulator.so, read from text: the reply words,
// the error, and the script of rules. Kept apart from the preloaded library
// (preload.cpp), which calls these once before main, so that they can be
// fuzzed on their own. They need nothing but the C library: no allocation, no
// exceptions; every result goes to storage the caller provides.
#pragma once

#include <cstddef>
#include <cstdint>

namespace emulator {

// How many words a reply gives the caller.
const int reply_words = 5;

// What is wrong with a setting: one line of text, without the setting's name,
// values quoted with control characters and non-ASCII bytes escaped.
struct Problem {
    char text[256];
};

// SCHEDINFO_EMULATE_REPLY: five unsigned 64-bit words, each decimal or 0x
// hexadecimal, separated by blanks (spaces and tabs).
bool read_reply(const char *text, std::size_t length, std::uint64_t words[reply_words], Problem *problem);

// SCHEDINFO_EMULATE_ERRNO: an error number from 1 to 4095, or a name that the
// C library gives an error number (EPERM), or one of the aliases that
// <errno.h> defines (EWOULDBLOCK).
bool read_errno(const char *text, std::size_t length, int *number, Problem *problem);

enum class Answer : std::uint8_t { reply, error, status };

// One rule of a script: which calls it answers, how, and how often.
struct Rule {
    std::uint64_t reply[reply_words];  // Answer::reply: the words
    std::int64_t status;               // Answer::status: what the call returns, never 0
    std::uint64_t count;               // how many calls it answers; 0: no limit
    std::uint32_t selector;            // the selector's 32 bits, when not any_selector
    int error;                         // Answer::error: errno
    bool any_selector;
    Answer answer;
};

// The most rules that a script of this text can hold: its lines.
std::size_t script_capacity(const char *text, std::size_t length);

// SCHEDINFO_EMULATE_SCRIPT's file: one rule a line,
//   SELECTOR ANSWER [xN]
// SELECTOR: a 32-bit integer in decimal (negative allowed), 0x hexadecimal for
// its 32 bits, or * for any; ANSWER: "reply W0 W1 W2 W3 W4", "errno E" or
// "status N" (a nonzero 64-bit integer, decimal or 0x hexadecimal); xN: the
// rule answers N calls (N >= 1) and is then used up. Lines that hold only
// blanks, or whose first other character is #, are ignored.
//
// Reads at most capacity rules into rules and counts them in *rules_read. On
// a line that cannot be understood it stops and returns false, with *bad_line
// its number (from 1) and problem what is wrong with it.
bool read_script(const char *text, std::size_t length, Rule *rules, std::size_t capacity, std::size_t *rules_read,
                 std::size_t *bad_line, Problem *problem);

// Writes value into problem's text, quoted and escaped as problems quote
// values (in full, up to what the text holds).
void quote(const char *value, std::size_t length, Problem *problem);

// The rule that answers a call with this selector: the first, in the
// script's order, that takes the selector and has calls left, which is then
// charged with the call; nullptr when none does. calls_left holds, for each
// counted rule, the calls it has left (at first its count); it is charged by
// compare and exchange, so that a rule xN answers exactly N calls however
// many threads call at once.
const Rule *take_call(const Rule *rules, std::uint64_t *calls_left, std::size_t count, std::uint32_t selector);

}  // namespace emulator
