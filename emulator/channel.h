// The channels between the launcher's processes: a socket pair each, whose
// messages are one fixed record, with a descriptor beside it when one
// crosses. A closed channel is how each learns that the other is gone.
//
//   the program's process -> keeper   the listener, or why the filter failed
//                                     or would be overridden; why exec
//                                     failed (a successful exec closes the
//                                     channel)
//   keeper -> the program's process   the go-ahead, once calls are answered
//   keeper -> launcher                the program's process exists (with a
//                                     pidfd of it); it runs, or why it does
//                                     not; it stopped, went on, ended, and
//                                     whether the keeper stays; a signal it
//                                     sent its parent
//   launcher -> keeper                the go-ahead for the program's exec;
//                                     the launcher's parent died
//   launcher -> witness -> launcher   whether a signal reached the job's
//                                     whole process group, or to forget
//                                     what reached it (signals.cpp)
#pragma once

#include <sys/types.h>

namespace launcher {

enum class Kind : char {
    none = 0,             // the channel closed
    listener = 'L',       // fd: the listener
    filter_failed = 'F',  // value: the error
    overridden = 'V',     // value: the errno another filter answered with; code: the selector
    go_ahead = 'G',
    exec_failed = 'E',    // value: the error
    cannot_start = 'S',   // value: the error (the program's process could not be made)
    cannot_answer = 'A',  // value: the error (no thread to answer calls)
    exists = 'N',         // pid: the program's process; fd: a pidfd of it, or none before Linux 5.3
    running = 'R',
    stopped = 'T',  // value: the signal that stopped it
    continued = 'C',
    ended = 'X',        // value: its wait status, told before the keeper reaps it
    staying = 'Y',      // after ended: the keeper stays for what the program left (else it ends: the channel closes)
    to_parent = 'P',    // value: a signal the program sent its parent
    parent_died = 'D',  // the launcher's parent died: the program's parent thread ends
    question = 'Q',     // value, pid, code, word: a signal the launcher got, as its siginfo says
    forget = 'O',
    forget_taken = 'K',  // value: a real-time signal, whose copies the witness took so far it forgets
    answer = 'W',        // value: whether the witness got it too; code: the copies of it it holds still
};

struct Message {
    Kind kind;
    int value;
    pid_t pid;
    int code;
    long word;
    unsigned serial;  // pairs a question with its answer
};

// Sends message, with fd when fd is one: whether it went.
bool send_message(int channel, const Message &message, int fd = -1);

// The next message (kind none when the channel has closed), with its
// descriptor, close-on-exec, in *fd (or -1).
Message receive_message(int channel, int *fd = nullptr);

}  // namespace launcher
