// Runs a built program as a child process and collects what it wrote, so
// every program is tested the way a user meets it: bytes in, bytes out.
#pragma once

#include <string>
#include <vector>

struct ProcessResult {
    std::string out;
    std::string err;
    // The exit status, or 128 + the signal number when a signal ended it.
    int status = -1;
};

struct ProcessOptions {
    std::string input;
    // "NAME=value" entries added to (or replacing in) the test's environment.
    std::vector<std::string> env;
};

ProcessResult run_program(const std::string &path, const std::vector<std::string> &args,
                          const ProcessOptions &options = {});
