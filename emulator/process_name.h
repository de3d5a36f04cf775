// The names the launcher's helper processes go by: their command line's
// first word and the kernel's name of them. Each of the launcher's
// processes runs the launcher's program, and would answer to its name (a
// killall or pkill of schedinfo-emulate, meant for the launcher alone);
// the witness and the keeper take names of their own.
#pragma once

namespace launcher {

// Remembers where the command line's first word lies (main's argv[0]).
void remember_name(char *first_word);

// Takes name: the command line's first word (as much of it as fits there,
// the rest of the word blanked) and the kernel's name (its first 15
// characters).
void take_name(const char *name);

}  // namespace launcher
