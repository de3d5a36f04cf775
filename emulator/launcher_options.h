// The command line of schedinfo-emulate, the launcher:
//
//   schedinfo-emulate [--reply "W0 W1 W2 W3 W4" | --errno E | --script FILE]
//                     [--log FILE] [--] PROGRAM [ARGS...]
//
// Kept apart from the launcher (launcher.cpp) so that it can be fuzzed on its
// own. It needs nothing but the C library and writes to storage the caller
// provides; what the values mean is the emulated service's to read
// (service.h), with the same grammar as the preload's variables.
#pragma once

#include "service.h"

namespace emulator {

// The options' names, by setting, as refusals name them.
extern const char *const option_names[setting_count];

struct LaunchOptions {
    const char *values[setting_count];  // each nullptr when not given
    int program;                        // PROGRAM's index in argv; 0 with help or version
    bool help;
    bool version;
};

// Reads argv[1] to argv[argc - 1]. Options come first, each with its value
// as the next argument or after "=" (--log=FILE); the first argument that is
// no option, or the one after "--", is PROGRAM, and every argument from
// there on is the program's own. -h or --help, and --version, end the
// reading. On a command line that cannot be understood it returns false,
// with the problem in one line.
bool read_options(int argc, const char *const argv[], LaunchOptions *options, Problem *problem);

}  // namespace emulator
