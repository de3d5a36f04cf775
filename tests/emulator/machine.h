// What the machine under the tests offers the launcher, found out before a
// test relies on it: who may write into another process's memory here
// (Yama, capabilities), and what the tests themselves need besides (PID
// namespaces, pseudo-terminals). A test that needs one skips, naming what is
// missing; where it is there, the test still fails on a wrong behaviour.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fstream>
#include <sstream>
#include <string>

#include "support.h"

// Yama's ptrace_scope: 0 where Yama is not there.
inline int yama_ptrace_scope()
{
    std::ifstream file("/proc/sys/kernel/yama/ptrace_scope");
    int scope = 0;
    return file >> scope ? scope : 0;
}

// Whether this process holds the capability, in its effective set.
inline bool has_capability(int number)
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("CapEff:", 0) == 0) {
            unsigned long long bits = 0;
            std::istringstream(line.substr(7)) >> std::hex >> bits;
            return ((bits >> number) & 1ULL) != 0;
        }
    }
    return false;
}

// Why a PID namespace with its own /proc cannot be made here, as the tests
// make one (unshare --pid --fork --mount-proc); "" when it can.
inline std::string missing_pid_namespace()
{
    static const std::string why = [] {
        const ProcessResult tried =
            run_program("/usr/bin/unshare", {"--pid", "--fork", "--mount-proc", "/bin/true"}, {"", {}, {}, 30});
        return tried.status == 0
                   ? std::string()
                   : "cannot make a PID namespace here (unshare: " + tried.err.substr(0, tried.err.find('\n')) + ")";
    }();
    return why;
}

// Why a test cannot run a program on a terminal of its own here: no
// pseudo-terminals, or no bash for the job-control tests; "" when it can.
inline std::string missing_pseudo_terminal()
{
    const int terminal = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal < 0) {
        return std::string("no pseudo-terminal here (posix_openpt: ") + strerrorname_np(errno) + ")";
    }
    close(terminal);
    return access("/bin/bash", X_OK) == 0 ? "" : "no /bin/bash here, whose job control the tests use";
}
