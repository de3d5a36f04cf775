/*
 * Sorts the launcher's arguments into settings, a help or version request, and the program's
 * index. read_options walks argv once, asking option_of which setting each argument names; a
 * refusal leaves its line in the caller's Problem and returns false. The stored values point into
 * argv, which must outlive the options.
 */
#include "launcher_options.h"

#include <cstdio>
#include <cstring>

namespace emulator {

// Indexed by setting number: option_of returns a position in this table, and read_options stores
// the value under it, so the order must match the settings' constants.
const char *const option_names[setting_count] = {"--reply", "--errno", "--script", "--log"};

namespace {

// "unknown option" and the argument, quoted and escaped as refusals show
// values, as much of it as the problem holds.
bool refuse_unknown(Problem *problem, const char *argument)
{
    static const char lead[] = "unknown option ";
    Problem quoted{};
    quote(argument, std::strlen(argument), &quoted);
    // sizeof lead is 16, 15 characters and the terminator, so a full copy still leaves the last
    // byte of text for the '\0'.
    const std::size_t room = sizeof problem->text - sizeof lead;
    const std::size_t length = std::strlen(quoted.text);
    const std::size_t taken = length < room ? length : room;
    std::memcpy(problem->text, lead, sizeof lead - 1);
    std::memcpy(problem->text + sizeof lead - 1, quoted.text, taken);
    problem->text[sizeof lead - 1 + taken] = '\0';
    return false;
}

// The setting that argument names, with its value after "=" in *inline_value
// (nullptr when none); setting_count when it names none.
int option_of(const char *argument, const char **inline_value)
{
    *inline_value = nullptr;
    for (int s = 0; s < setting_count; ++s) {
        const std::size_t length = std::strlen(option_names[s]);
        if (std::strncmp(argument, option_names[s], length) == 0) {
            // A matching prefix is not enough: "--logs" passes the comparison with "--log", fails
            // both tests here, and ends as unknown.
            if (argument[length] == '\0') {
                return s;
            }
            if (argument[length] == '=') {
                *inline_value = argument + length + 1;
                return s;
            }
        }
    }
    return setting_count;
}

}  // namespace

bool read_options(int argc, const char *const argv[], LaunchOptions *options, Problem *problem)
{
    *options = LaunchOptions{};
    problem->text[0] = '\0';
    int k = 1;
    while (k < argc) {
        const char *argument = argv[k];
        if (std::strcmp(argument, "--") == 0) {
            ++k;
            break;
        }
        if (argument[0] != '-' || argument[1] == '\0') {
            break;  // PROGRAM ("-" alone is a name like any other)
        }
        if (std::strcmp(argument, "-h") == 0 || std::strcmp(argument, "--help") == 0) {
            options->help = true;
            return true;
        }
        if (std::strcmp(argument, "--version") == 0) {
            options->version = true;
            return true;
        }
        const char *value = nullptr;
        const int setting = option_of(argument, &value);
        if (setting == setting_count) {
            return refuse_unknown(problem, argument);
        }
        if (value == nullptr) {
            if (k + 1 == argc) {
                (void)std::snprintf(problem->text, sizeof problem->text, "%s needs a value", option_names[setting]);
                return false;
            }
            // The next argument is taken whatever it looks like: in "--log -- prog", "--" becomes
            // the log's value.
            value = argv[++k];
        }
        // An empty value, as from "--log=", is not nullptr, so it counts as given.
        if (options->values[setting] != nullptr) {
            (void)std::snprintf(problem->text, sizeof problem->text, "%s given twice", option_names[setting]);
            return false;
        }
        options->values[setting] = value;
        ++k;
    }
    if (k == argc) {
        (void)std::snprintf(problem->text, sizeof problem->text, "no program to run");
        return false;
    }
    options->program = k;
    return true;
}

}  // namespace emulator
