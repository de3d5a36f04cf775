// The program's signals and its job: what the shell, the terminal and the
// kernel send the job reach the program as they would without the
// launcher, and the launcher stops, goes on and ends with it.
//
// The program runs in the launcher's process group, so that whatever is
// sent to the group (the terminal's ^C, ^\ and ^Z, a shell's kill %1, fg
// and bg, a hang-up) reaches it directly, and it reads the terminal when
// the job has it. The launcher relays what was sent to it alone (kill PID,
// a hang-up sent to a session's leader): to tell the two apart it has a
// witness, a process of the group that takes no part in anything and only
// tells, for each signal the launcher got, whether the group got it too.
#pragma once

#include <sys/types.h>

#include "channel.h"

namespace launcher {

// First thing in main: every signal the launcher can block is blocked, and
// watch_program() reads them; the dispositions and mask it was started with
// are kept for the program. The launcher asks to be told of its parent's
// death, which it passes on (watch_program()).
void take_signals();

// In the program's process, between fork and exec: the dispositions and mask
// the launcher was started with.
void give_back_signals();

// The program as the keeper reports it (keeper.h).
struct Program {
    pid_t keeper;
    int keeper_channel;
    pid_t pid;
    int pidfd;  // -1 before Linux 5.3
};

// Once the program's process exists (in the launcher's process group, its
// signals blocked until its exec): starts the witness, and hands the
// program what reached the launcher before it could tell the two apart. 0,
// or why the witness could not be started.
int begin_job(const Program &program);

// How a run ended: the program's wait status, or why it never ran, as the
// keeper said it (its process reaped, the witness gone).
struct Ending {
    bool ran;
    int status;
    Message failure;
};

// From the go-ahead for the program's exec to its end: relays signals,
// stops and goes on with the program, passes on its parent's death and
// what the program sends its parent; once the program runs, holds nothing
// of what the launcher was started with (a pipe it was given ends with the
// program).
Ending watch_program(Program *program);

// Ends the witness, and reaps the keeper, which is ending too, when the
// program could not start.
void let_go(const Program &program);

// Ends the launcher as the program ended: by its exit status, or by the
// signal that ended it, without a core of its own.
[[noreturn]] void end_as(int status);

}  // namespace launcher
