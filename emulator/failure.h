// How the launcher says that it cannot do what it was asked: one line on
// standard error and the exit status of env, nice and timeout; and the
// coverage counts that a coverage build must write before a process of the
// launcher's leaves without exit(), forks or becomes another program.
#pragma once

namespace launcher {

// The statuses of its own failures, before the program runs.
const int bad_setting = 125;  // a bad option, or a kernel that cannot hand the call over
const int cannot_run = 126;   // a program that cannot be run
const int not_found = 127;    // a program that is not found

// "schedinfo-emulate: " and the formatted text, one line on standard error,
// then exit with status.
[[noreturn]] __attribute__((format(printf, 2, 3))) void fail(int status, const char *format, ...);

// The same line, without the exit: for a process of the launcher's that
// must leave by _exit (a forked child, whose exit would run its parent's
// handlers).
__attribute__((format(printf, 1, 2))) void say(const char *format, ...);

// The symbolic name of an error number (EPERM), or "?".
const char *error_name(int error);

// Writes the counts of a coverage build; nothing otherwise. gcov writes a
// process's counts only once, at exit, and a forked child starts with its
// parent's: each writing zeroes them, so that each process adds what it ran
// since, once.
void write_coverage();

}  // namespace launcher
