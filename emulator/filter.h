// The seccomp filter that the program runs under: call 377 of the x86-64
// system-call table goes to a listener, every other call of every table to
// the kernel, untouched.
#pragma once

namespace launcher {

// The number of the emulated call.
const unsigned emulated_call = 377;

// Puts the calling process under the filter: 0, with the listener in
// *listener; or the error.
int install_filter(int *listener);

// Why the filter could not be put in place, in the one line that says so.
[[noreturn]] void fail_filter(int error);

}  // namespace launcher
