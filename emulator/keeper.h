// The keeper: the launcher's child that keeps the listener. It starts the
// program as its own child, under the filter, and is the subreaper of the
// program's tree, so that it stays an ancestor of every process it answers
// (where only a process's ancestors may write into it: Yama's ptrace_scope
// 1); it answers every call of the tree (answering.h), tells the launcher
// how the program goes, and stays, in a session of its own without the
// launcher's streams, to answer what the program leaves running, until the
// last of it is gone. The launcher, which its shell waits for, ends as the
// program ends.
#pragma once

#include <sys/types.h>

#include "filter.h"
#include "service.h"

namespace launcher {

struct KeeperStart {
    emulator::Service *service;
    const Plan *plan;      // the filter the program's process puts itself under
    int launcher_channel;  // the keeper's end of the channel to the launcher
    int launchers_end;     // the launcher's end, which the keeper lets go of at once
    pid_t launcher;
    char **argv;  // the program and its arguments
};

// Starts the keeper: its process id, or -1 with errno.
pid_t start_keeper(const KeeperStart &start);

}  // namespace launcher
