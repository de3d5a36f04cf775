// What the emulator's settings mean, told a second time and independently of
// its parsers, through the C library's own number readers: the fuzz targets
// hold every answer of the parsers against these.
#pragma once

#include <cstddef>
#include <cstdint>

namespace oracle {

// A NUL-terminated copy of [text, text + length) for the C library's
// readers; false when it is longer than any number (or holds a NUL, which no
// number does).
bool terminated(const char *text, std::size_t length, char (&copy)[128]);

// Whether a refusal's text is one line of printable ASCII, as every refusal
// must be whatever the value it quotes holds.
bool one_line(const char *text);

// Blanks between the values of a setting or a script's line.
bool is_blank(char c);

// The blank-separated tokens of [text, text + length): up to `most` of them,
// as offsets and lengths; returns how many there are in all.
std::size_t tokens(const char *text, std::size_t length, std::size_t most, std::size_t *offsets, std::size_t *lengths);

// A reply word: decimal digits, or 0x and hexadecimal digits, within 64
// bits; its value as strtoull reads it.
bool word(const char *text, std::size_t length, std::uint64_t *value);

// An error: a word from 1 to 4095, or a name strerrorname_np gives, or one of
// <errno.h>'s aliases.
bool error(const char *text, std::size_t length, int *number);

}  // namespace oracle
