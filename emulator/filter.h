// The seccomp filter that the program runs under: call 377 of the x86-64
// system-call table is answered by the kernel itself, selector by selector,
// where the answer is a constant error (SECCOMP_RET_ERRNO: no writing, no
// counting, no log), goes on to the kernel where no rule takes it
// (SECCOMP_RET_ALLOW, the kernel's own ENOSYS), and goes to the launcher's
// listener otherwise (SECCOMP_RET_USER_NOTIF). Every other call of every
// table goes to the kernel, untouched.
#pragma once

#include <cstddef>
#include <cstdint>

#include "service.h"

namespace launcher {

// The number of the emulated call.
const unsigned emulated_call = 377;

// The most selectors the filter tells apart, each its two instructions
// (the kernel takes 4096 in all); a script with more that differ from the
// rest is answered by the listener whole.
const std::size_t most_selectors = 1900;

// What the filter returns for call 377: seccomp's action for each selector
// listed, and for every other.
struct Plan {
    std::uint32_t others;
    std::size_t listed;
    std::uint32_t selectors[most_selectors];
    std::uint32_t actions[most_selectors];
};

// The plan for the service's settings: with a log, every call goes to the
// listener; otherwise a selector's first rule decides, in the script's
// order: an error without a count (or a status that is one) is the
// filter's own, anything else (a reply, another status, a count) the
// listener's; a selector that no rule takes goes on to the kernel.
void plan_filter(const emulator::Service &service, Plan *plan);

// Whether a selector goes to the listener: the launcher needs its keeper.
bool needs_listener(const Plan &plan);

// Whether the filter changes anything at all (a selector not passed on).
bool needs_filter(const Plan &plan);

// Puts the calling process under the filter: 0, with the listener in
// *listener where the plan hands calls to one; or the error.
int install_filter(const Plan &plan, int *listener);

// Whether a filter installed before this one answers a selector that this
// one hands to its listener: the kernel ranks an answer of a filter's own
// (an error, a trap) above a hand-over, so the listener would never be
// asked. Tried, where the process was under a filter before, by a child
// that calls with each such selector (and one of the others, where they are
// handed over) while this process, which holds the listener, answers it.
// 0, or the answer's error (-1 where the child was killed), with its
// selector.
int overriding_answer(const Plan &plan, int listener, std::uint32_t *selector);

// Whether the process is under a seccomp filter already.
bool under_a_filter();

// Why the filter could not be put in place, in the one line that says so.
[[noreturn]] void fail_filter(int error);

// The one line for a selector that another filter answers itself.
[[noreturn]] void fail_overridden(int error, std::uint32_t selector);

}  // namespace launcher
