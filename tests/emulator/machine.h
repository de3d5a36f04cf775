// What the machine under the tests offers the launcher, found out before a
// test relies on it: the kernel's features that change its paths, who may
// write into another process's memory here (Yama, capabilities), and what
// the tests themselves need besides (PID namespaces). A test that needs one
// skips, naming what is missing; where it is there, the test still fails on
// a wrong behaviour.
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

// Whether the kernel gives a descriptor of a single thread (PIDFD_THREAD,
// Linux 6.9).
inline bool kernel_has_thread_pidfd()
{
    const long fd = syscall(SYS_pidfd_open, gettid(), O_EXCL);
    if (fd < 0) {
        return false;
    }
    close(static_cast<int>(fd));
    return true;
}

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

// Whether a process that is not its caller's ancestor may write into it,
// as the launcher's remnant must: not under Yama's ptrace_scope 1 or more
// without CAP_SYS_PTRACE (19).
inline bool only_ancestors_may_write()
{
    return yama_ptrace_scope() >= 1 && !has_capability(19);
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
