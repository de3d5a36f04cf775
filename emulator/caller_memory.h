// The caller's memory, and the right to write a reply into it: a reply goes
// through the calling thread's /proc/TID/mem, opened before the call is
// checked to be still waiting, so that it lands in the caller's memory or
// nowhere, whatever becomes of the thread id meanwhile; and only as far as
// the caller itself could write there, by its map.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace launcher {

// The call being answered, as the writer of its reply needs it.
struct Call {
    std::uint64_t id;  // the notification's
    pid_t tid;         // the calling thread, as this PID namespace sees it (0: not seen from here)
    int listener;
    // Called before the writer may wait on the caller (a page to read in,
    // which the caller itself may have to provide): the answering makes
    // sure that another thread takes calls meanwhile.
    void (*before_waiting)();
};

// The service's ReplyWriter (service.h), context a Call: opens the caller's
// memory and its map, checks that the call is still waiting, writes as far
// as the map lets the caller write, and closes both.
int write_into_caller(void *context, std::uint64_t area, const unsigned char *reply);

// Before the program runs, where replies are asked for: ends the launcher
// with status 125 and one line where no reply could be written (Yama's
// ptrace_scope 3, or 2 without CAP_SYS_PTRACE; a /proc of another PID
// namespace, which would name other processes).
void check_replies_can_be_written();

}  // namespace launcher
