// Fuzz target: SCHEDINFO_EMULATE_REPLY's parser. Any text is accepted exactly
// when it is five blank-separated words, each decimal or 0x hexadecimal within
// 64 bits, and then every word is what strtoull reads from it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "oracle.h"
#include "settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const auto *text = reinterpret_cast<const char *>(data);
    std::uint64_t words[emulator::reply_words] = {};
    emulator::Problem problem{};
    const bool accepted = emulator::read_reply(text, size, words, &problem);

    std::size_t offsets[emulator::reply_words];
    std::size_t lengths[emulator::reply_words];
    const std::size_t count = oracle::tokens(text, size, emulator::reply_words, offsets, lengths);
    bool valid = count == emulator::reply_words;
    std::uint64_t expected[emulator::reply_words] = {};
    for (std::size_t k = 0; valid && k < count; ++k) {
        valid = oracle::word(text + offsets[k], lengths[k], &expected[k]);
    }
    if (!accepted && !oracle::one_line(problem.text)) {
        (void)std::fprintf(stderr, "a refusal that is no single line of text\n");
        std::abort();
    }
    if (accepted != valid) {
        (void)std::fprintf(stderr, "accepted %d, valid %d: %s\n", accepted, valid, problem.text);
        std::abort();
    }
    for (std::size_t k = 0; accepted && k < emulator::reply_words; ++k) {
        if (words[k] != expected[k]) {
            (void)std::fprintf(stderr, "word %zu: read %llu, strtoull %llu\n", k + 1,
                               static_cast<unsigned long long>(words[k]), static_cast<unsigned long long>(expected[k]));
            std::abort();
        }
    }
    return 0;
}
