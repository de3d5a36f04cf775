// The emulated kernel service behind call 377, as both ways in share it: the
// preloaded library (preload.cpp), which answers inside the calling
// process, and the launcher (launcher.cpp), which answers for a whole process
// tree from outside. Both read their settings through set_up() and answer
// every call through answer() and the log functions, so that the same
// settings give the same answers and the same log lines either way; each
// writes replies into its callers its own way.
//
// The call path (answer, refund, the log) allocates nothing and takes no
// lock: the preload may be called from a signal handler that interrupted
// malloc, as the C library's syscall() may, and the launcher answers from
// several threads at once.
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

// The reply as the service writes it: 88 bytes, the five words and zeros.
const std::size_t reply_area_words = 11;
const std::size_t reply_bytes = reply_area_words * sizeof(std::uint64_t);

// How a way in keeps its log. The preload opens it for each line, by name:
// a descriptor kept open in the program could be closed by it (closefrom)
// and its number given to a file of the program's own. The launcher opens
// it once, itself, before the program runs, and keeps the descriptor, which
// the program cannot reach.
enum class LogOpening : std::uint8_t { each_line, once };

// What the service has been asked to do, filled once by set_up().
struct Service {
    Rule single_rule;  // a reply or an error setting: one rule for any selector
    const Rule *rules;
    std::size_t rule_count;
    std::uint64_t *calls_left;  // for take_call
    char script_path[path_room];
    char log_path[path_room];  // "" when there is no log
    int log_fd;                // LogOpening::once: the log's descriptor; -1 otherwise
    bool log_cut;              // the log is a regular file of ours, appended to: a line may be cut off again
};

// One line that says why the settings cannot be honoured:
// "NAME: what is wrong", NAME being the setting's name as the caller gave it.
struct Refusal {
    char text[1024];
};

// Reads the settings: values[s] is setting s's text, nullptr (or empty) when
// it is not set; names[s] is how the way in calls it (an environment
// variable, an option). At most one of reply, errno and script may be set.
// Relative paths are taken from the current folder and kept absolute in the
// service, so that a later change of folder changes nothing. A script is
// read to its end, whatever size its file reports (a /proc file reports 0).
// A script or log that is no regular file is refused without waiting on it
// (a FIFO would block), but for the log opened once, which may also be a
// FIFO with a reader, a terminal or another character device, or one of the
// process's own descriptors by name (/dev/stderr, /dev/fd/N,
// /proc/self/fd/N), which is then duplicated rather than opened anew.
// Allocates the rules of a script, once.
bool set_up(const char *const values[setting_count], const char *const names[setting_count], LogOpening opening,
            Service *service, Refusal *refusal);

// The C library's description of an error number, as refusals give it.
const char *describe(int error);

// Whether the service does anything at all: answers or logs.
bool active(const Service &service);

// Whether any rule answers with a reply.
bool replies(const Service &service);

// Writes the reply (reply_bytes at reply) into the caller's area at area, as
// the kernel copies out: in order, stopping at the first byte that the
// caller may not write, having written those before it. 0, the error that
// the call then fails with (EFAULT for an area that cannot be written in
// full), or caller_gone when the caller is no longer there to answer.
using ReplyWriter = int (*)(void *context, std::uint64_t area, const unsigned char *reply);
const int caller_gone = -1;

// How a call was answered, as its caller sees it: status, and errno when the
// status is -1 from an error (0 otherwise). rule is the rule that answered,
// charged with the call; nullptr when no rule takes the call, which then
// goes on to the kernel. gone: the caller went away before its reply was
// written; it gets no answer, and the rule has been given back the call.
struct Outcome {
    const Rule *rule;
    long status;
    int error;
    bool gone;
};

// Answers a call with this selector and reply area. A reply is written by
// write (see ReplyWriter), after the area has been checked to lie within the
// address space. A status from -4095 to -1 is what a kernel returns for an
// error, so the caller sees -1 and errno -N, as it would from a real
// service.
Outcome answer(Service &service, std::uint32_t selector, std::uint64_t area, ReplyWriter write, void *context);

// Gives a counted rule back a call that it was charged with but never
// answered (its caller was interrupted before the answer reached it).
void refund(Service &service, const Rule *rule);

// Where a line went in the log: the log's length just after it, and the
// line's own; a length of 0 when none was written, or when it cannot be
// taken back.
struct LogLine {
    off_t end;
    std::size_t length;
};

// Append "SELECTOR STATUS ERRNO" to the log, in one write, so that lines
// of callers at once never mix. A line that cannot be written whole is lost
// (there is nobody to tell), never left torn: a write cut short by a full
// disk or the file-size limit is cut off again, and the preload, which runs
// under the program's own limit, does not write a line that would pass it
// (the kernel would end the program for it). errno is kept.
LogLine log_answer(const Service &service, std::uint32_t selector, long status, int error);

// Append "SELECTOR passed on": the call went on to the kernel, whose answer
// the launcher does not see.
LogLine log_passed_on(const Service &service, std::uint32_t selector);

// Takes back a line just logged for a call whose answer never reached its
// caller, unless something was appended after it.
void withdraw(const Service &service, LogLine line);

}  // namespace emulator
