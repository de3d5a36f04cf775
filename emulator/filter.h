// The seccomp filter that the program runs under: call 377 of the x86-64
// system-call table goes to a listener, every other call of every table to
// the kernel, untouched.
#pragma once

#include <cstdint>

namespace launcher {

// The number of the emulated call.
const unsigned emulated_call = 377;

// Puts the calling process under the filter: 0, with the listener in
// *listener; or the error.
int install_filter(int *listener);

// Why the filter could not be put in place, in the one line that says so.
[[noreturn]] void fail_filter(int error);

// Another filter, installed before, answers the selector itself (with this
// error), where this launcher's filter would hand the call to it: the
// kernel ranks an answer of a filter's own above a hand-over, so the
// launcher would not be asked. The one line that says so.
[[noreturn]] void fail_overridden(int error, std::uint32_t selector);

}  // namespace launcher
