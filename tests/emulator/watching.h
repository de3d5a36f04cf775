// Watching a process from outside, as the launcher's tests do: its state
// and lineage as /proc shows them, and waits for a state to come, bounded,
// so that a process that never gets there fails its test instead of
// stalling the suite.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "emulator/ways_in.h"

// The field of /proc/PID/stat after the name: 0 the state, 1 the parent,
// 2 the process group, 5 the terminal's foreground process group; "" when
// it is gone.
inline std::string stat_field(pid_t pid, int field)
{
    const std::string stat = text_of("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty()) {
        return "";
    }
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string value;
    for (int k = 0; k <= field; ++k) {
        fields >> value;
    }
    return value;
}

// Waits up to ten seconds for done to hold.
template <typename Done>
bool within_ten_seconds(Done done)
{
    for (int k = 0; k < 1000; ++k) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Whether the process ends within ten seconds: gone, or a zombie waiting
// for whoever reaps it.
inline bool ends_within_ten_seconds(pid_t pid)
{
    return within_ten_seconds([&] {
        const std::string state = stat_field(pid, 0);
        return state.empty() || state == "Z";
    });
}

// What follows NAME: in /proc/PID/status ("" when the process is gone or
// the file has no such line).
inline std::string status_field(pid_t pid, const std::string &name)
{
    std::istringstream status(text_of("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(name + ":", 0) == 0) {
            return line.substr(name.size() + 1);
        }
    }
    return "";
}

// Whether a copy of the signal waits for the process, sent to it or to its
// thread (the masks of /proc/PID/status, in hexadecimal, bit N-1 for signal
// N); false when it is gone.
inline bool signal_waits(pid_t pid, int number)
{
    for (const char *mask : {"ShdPnd", "SigPnd"}) {
        const std::string bits = status_field(pid, mask);
        if (!bits.empty() && ((std::stoull(bits, nullptr, 16) >> (number - 1)) & 1U) != 0) {
            return true;
        }
    }
    return false;
}

// How many signals wait, queued, for the processes of the process's user
// (the count of /proc/PID/status's SigQ); -1 when it is gone.
inline int queued_signals(pid_t pid)
{
    const std::string queued = status_field(pid, "SigQ");
    return queued.empty() ? -1 : std::stoi(queued);
}

// Whether the process waits, for as long as it takes, in poll(2) (its
// system call and that call's third argument, a timeout of -1, as
// /proc/PID/syscall shows them); nullopt where that file cannot be read.
inline std::optional<bool> polls_for_ever(pid_t pid)
{
    std::istringstream call(text_of("/proc/" + std::to_string(pid) + "/syscall"));
    std::string number;
    std::string first;
    std::string second;
    std::string timeout;
    if (!(call >> number >> first >> second >> timeout)) {
        return std::nullopt;
    }
    // (An int's -1, as the kernel shows the register: in 32 bits or in 64.)
    return number == std::to_string(SYS_poll) && (timeout == "0xffffffff" || timeout == "0xffffffffffffffff");
}

// The process id that a program's output showed as NAME=PID, the last time.
inline pid_t shown_pid(const std::string &out, const std::string &name)
{
    const std::size_t at = out.rfind(name + "=");
    return at == std::string::npos ? 0 : static_cast<pid_t>(std::stol(out.substr(at + name.size() + 1)));
}
