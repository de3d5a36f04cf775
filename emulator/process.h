// The launcher's processes as processes: the names its helpers go by, the
// descriptors each keeps, and what /proc tells of another process (whether
// it is stopped, which signals wait in it or it catches).
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>

namespace launcher {

// Remembers where the command line's first word lies (main's argv[0]).
void remember_name(char *first_word);

// Takes name: the command line's first word (as much of it as fits there,
// the rest of the word blanked) and the kernel's name (its first 15
// characters). Each of the launcher's processes runs the launcher's
// program, and would answer to its name (a killall or pkill of
// schedinfo-emulate, meant for the launcher alone); the witness and the
// keeper take names of their own.
void take_name(const char *name);

// Every descriptor but these (-1 for none) closed; the standard streams on
// /dev/null.
void keep_only(std::array<int, 4> kept);

// The process's state, as /proc shows it ('T' stopped, 'Z' a zombie), or
// '\0' when it is gone.
char process_state(pid_t pid);

// A mask of the process's signals, from its /proc status line that starts
// with field ("SigPnd:", "ShdPnd:", "SigCgt:"): bit N - 1 for signal N; 0
// when it is gone.
std::uint64_t signal_mask(pid_t pid, const char *field);

// Whether signal number is in mask.
bool in_mask(std::uint64_t mask, int number);

}  // namespace launcher
