// The threads that answer calls: each takes a call from the listener,
// answers it by the service's settings (writing a reply into the caller's
// memory, caller_memory.h) and logs it, and waits for the next. One waits
// for calls at a time; a thread about to wait on its caller first makes
// sure that another takes calls meanwhile.
#pragma once

#include "service.h"

namespace launcher {

// Checks, before anything starts, that this kernel hands calls to a
// supervisor in notifications of a size the answering knows; ends the
// launcher with its one line and status 125 where it does not.
void check_notifications();

// Starts answering the calls that come to listener, by service. Taken calls
// are held until let_answers_go(), so that the program's first call finds
// its answerer holding nothing but the listener and the log. 0, or why no
// thread could be started.
int start_answering(emulator::Service *service, int listener);

void let_answers_go();

// An eventfd that turns readable when an answer about to wait on its caller
// found no thread to take calls meanwhile, and none could be started.
int thread_wanted();

// Tries to start the thread wanted: whether one is still wanted (none could
// start, and no thread waits for calls), to be tried again a little later.
bool start_wanted_thread();

// Stops every answering thread once it has answered the call it holds, and
// waits for it, at most most_milliseconds for all: an answer can hang on its
// caller (a reply area that the caller's userfaultfd never fills in), and
// that call then stays unanswered.
void stop_answering(int most_milliseconds);

// The signal that interrupts an answering thread's wait for a call, when the
// answering stops; blocked in every other thread.
int wake_signal();

}  // namespace launcher
