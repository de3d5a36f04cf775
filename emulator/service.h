// The emulated kernel service behind call 377, as both ways in share it: the
// preloaded library (preload.cpp), which answers inside the calling
// process, and the launcher (launcher.cpp), which answers for a whole process
// tree from outside. Both read their settings through set_up() and answer
// every call through answer() and the log functions, so that the same
// settings give the same answers and the same log lines either way.
//
// The call path (answer, refund, the log) allocates nothing and takes no
// lock: the preload may be called from a signal handler that interrupted
// malloc, as the C library's syscall() may.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "settings.h"

namespace emulator {

// The four settings, in the order refusals weigh them.
enum Setting : std::uint8_t { reply_setting, errno_setting, script_setting, log_setting, setting_count };

// Room for a path made absolute, with its NUL.
const std::size_t path_room = 4096;

// What the service has been asked to do, filled once by set_up().
struct Service {
    Rule single_rule;  // a reply or an error setting: one rule for any selector
    const Rule *rules;
    std::size_t rule_count;
    std::uint64_t *calls_left;  // for take_call
    char script_path[path_room];
    char log_path[path_room];  // "" when there is no log
};

// One line that says why the settings cannot be honoured:
// "NAME: what is wrong", NAME being the setting's name as the caller gave it.
struct Refusal {
    char text[1024];
};

// Reads the settings: values[s] is setting s's text, nullptr (or empty) when
// it is not set; names[s] is how the way in calls it (an environment
// variable, an option). At most one of reply, errno and script may be set. Relative paths
// are taken from the current folder and kept absolute in the service, so
// that a later change of folder changes nothing. A script or log that is not
// a regular file is refused without waiting on it (a FIFO would block).
// Allocates the rules of a script, once.
bool set_up(const char *const values[setting_count], const char *const names[setting_count], Service *service,
            Refusal *refusal);

// The C library's description of an error number, as refusals give it.
const char *describe(int error);

// Whether the service does anything at all: answers or logs.
bool active(const Service &service);

// How a call was answered, as its caller sees it: status, and errno when the
// status is -1 from an error (0 otherwise). rule is the rule that answered,
// charged with the call; nullptr when no rule takes the call, which then
// goes on to the kernel.
struct Outcome {
    const Rule *rule;
    long status;
    int error;
};

// Answers a call with this selector and reply area, made by process pid (0:
// this process, the preload's case). A
// reply is written as the kernel writes it: 88 bytes, the five words and
// zeros, page by page, so that an area that cannot be written in full fails
// the call with EFAULT after what could be written was. A status from -4095
// to -1 is what a kernel returns for an error, so the caller sees -1 and
// errno -N, as it would from a real service.
//
// A preload answers on the caller's own stack: caller_stack is then the
// caller's stack pointer, and nothing below it is written, for that is where
// the answer itself runs (a reply area left there by a function that has
// returned is dead to the caller). 0 for another process.
Outcome answer(Service &service, std::uint32_t selector, pid_t pid, std::uint64_t area, std::uintptr_t caller_stack);

// Gives a counted rule back a call that it was charged with but never
// answered (its caller was interrupted before the answer reached it).
void refund(Service &service, const Rule *rule);

// Where a line went in the log: the log's length just after it, and the
// line's own; a length of 0 when none was written.
struct LogLine {
    off_t end;
    std::size_t length;
};

// Append "SELECTOR STATUS ERRNO" to the log, in one write, so that lines
// of callers at once never mix; a log removed meanwhile is made again. A line
// that cannot be written is lost: there is nobody to tell. errno is kept.
LogLine log_answer(const Service &service, std::uint32_t selector, long status, int error);

// Append "SELECTOR passed on": the call went on to the kernel, whose answer
// the launcher does not see.
LogLine log_passed_on(const Service &service, std::uint32_t selector);

// Takes back a line just logged for a call whose answer never reached its
// caller, unless something was appended after it.
void withdraw(const Service &service, LogLine line);

}  // namespace emulator
