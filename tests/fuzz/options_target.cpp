// Fuzz target: the launcher's command line. The input is its arguments,
// separated by NUL bytes. Every command line is judged a second time by a
// plain reading of the grammar: options first, each the name of a setting
// with its value after "=" or as the next argument, none twice; -h, --help
// and --version end the reading; "--" or the first argument that is no
// option starts PROGRAM. The parser must accept exactly what that reading
// accepts, find the same PROGRAM and the same values, and refuse in one line.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "launcher_options.h"
#include "oracle.h"

namespace {

const char *const names[] = {"--reply", "--errno", "--script", "--log"};

[[noreturn]] void fail(const char *what)
{
    (void)std::fprintf(stderr, "%s\n", what);
    std::abort();
}

struct Reading {
    bool accepted = false;
    bool help = false;
    bool version = false;
    int program = 0;
    const char *values[4] = {};
};

Reading judge(const std::vector<const char *> &argv)
{
    Reading reading;
    const std::size_t argc = argv.size();
    for (std::size_t k = 1; k < argc; ++k) {
        const std::string argument = argv[k];
        if (argument == "--") {
            reading.program = static_cast<int>(k + 1);
            reading.accepted = k + 1 < argc;
            return reading;
        }
        if (argument.empty() || argument[0] != '-' || argument == "-") {
            reading.program = static_cast<int>(k);
            reading.accepted = true;
            return reading;
        }
        if (argument == "-h" || argument == "--help" || argument == "--version") {
            reading.help = argument != "--version";
            reading.version = argument == "--version";
            reading.accepted = true;
            return reading;
        }
        const auto equals = argument.find('=');
        const std::string name = argument.substr(0, equals);
        int setting = -1;
        for (int s = 0; s < 4; ++s) {
            setting = name == names[s] ? s : setting;
        }
        if (setting < 0) {
            return reading;
        }
        const char *value = nullptr;
        if (equals != std::string::npos) {
            value = argv[k] + equals + 1;
        } else if (k + 1 < argc) {
            value = argv[++k];
        } else {
            return reading;
        }
        if (reading.values[setting] != nullptr) {
            return reading;
        }
        reading.values[setting] = value;
    }
    return reading;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // The arguments, each NUL-terminated, after the launcher's own name.
    const std::string text(reinterpret_cast<const char *>(data), size);
    std::vector<std::string> arguments{"schedinfo-emulate"};
    for (std::size_t start = 0; start <= text.size() && arguments.size() < 64;) {
        const std::size_t end = std::min(text.find('\0', start), text.size());
        arguments.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    std::vector<const char *> argv(arguments.size());
    std::transform(arguments.begin(), arguments.end(), argv.begin(), [](const std::string &a) { return a.c_str(); });
    const Reading expected = judge(argv);
    argv.push_back(nullptr);

    emulator::LaunchOptions options{};
    emulator::Problem problem{};
    const bool accepted = emulator::read_options(static_cast<int>(arguments.size()), argv.data(), &options, &problem);
    if (accepted != expected.accepted) {
        fail(accepted ? "accepted a command line that the grammar refuses" : problem.text);
    }
    if (!accepted) {
        if (!oracle::one_line(problem.text)) {
            fail("a refusal that is no single line of text");
        }
        return 0;
    }
    if (options.help != expected.help || options.version != expected.version) {
        fail("help or version read otherwise");
    }
    if (!options.help && !options.version && options.program != expected.program) {
        fail("another argument taken for the program");
    }
    for (int s = 0; s < emulator::setting_count; ++s) {
        if (options.values[s] != expected.values[s] && !options.help && !options.version) {
            fail("a setting's value read otherwise");
        }
    }
    return 0;
}
