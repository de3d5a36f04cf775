// An emulated kernel service behind system call 377, for tests on kernels
// that lack it. A seccomp filter traps the call in this process; a SIGSYS
// handler then plays the service from the script below, as the kernel would:
// it reads the selector and the reply address from the argument registers,
// writes the reply, and sets the call's result.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

struct FakeCallScript {
    // What the call returns: 0, a positive value, or minus an error number
    // (which the C library turns into -1 and errno).
    long result = 0;
    // How many bytes of reply to write (at most 88), even on failure.
    std::size_t reply_bytes = 88;
    std::uint64_t reply[11] = {};
    // Instead of reply: word k of the reply is reply_for(selector, k), so
    // that concurrent callers with different selectors get different replies.
    bool derive_from_selector = false;
};

std::uint64_t reply_for(std::uint32_t selector, int word);

// Installs the filter for every thread of the process. Returns false when the
// kernel refuses it.
bool fake_call377_install();

// The script is read by the handler; set it while no call is in progress.
void fake_call377_set_script(const FakeCallScript &script);

// What the service saw. entries counts every call that reached it.
extern std::atomic<long> fake_call377_entries;
extern std::atomic<std::uint32_t> fake_call377_last_selector;
extern std::atomic<std::uintptr_t> fake_call377_last_reply_address;
