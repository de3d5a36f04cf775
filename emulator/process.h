// The launcher's processes as processes: the names its helpers go by, the
// descriptors each keeps, and what /proc tells of another process (whether
// it is stopped, which signals wait in it or it catches).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>

namespace launcher {

// Remembers where the command line's first word lies (main's argv[0]).
void remember_name(char *first_word);

// Takes name: the command line's first word (as much of it as fits there,
// the rest of the word blanked) and the kernel's name (its first 15
// characters). Each of the launcher's processes runs the launcher's
// program, and would answer to its name (a killall or pkill of
// schedinfo-emulate, meant for the launcher alone); the witness and the
// keeper take names of their own.
void take_name(const char *name);

// Every descriptor but these (-1 for none; at most eight) closed; the
// standard streams on /dev/null.
void keep_only(std::initializer_list<int> kept);

// The process's state, as /proc shows it ('T' stopped, 'Z' a zombie), or
// '\0' when it is gone.
char process_state(pid_t pid);

// Where a process stands among the others, from /proc/PID/stat.
struct Lineage {
    pid_t parent;
    pid_t group;
    pid_t session;
};

// The process's lineage; false when it is gone.
bool lineage(pid_t pid, Lineage *found);

// The processes of a process group, as /proc lists them: how many were
// put in members (at most room).
std::size_t members_of(pid_t group, pid_t *members, std::size_t room);

// Whether a process group is orphaned, as the kernel decides it: none of
// its processes has a parent in another group of the same session. The
// kernel drops a stop by SIGTSTP, SIGTTIN or SIGTTOU that would stop a
// process of such a group.
bool orphaned(pid_t group);

// A mask of the process's signals, from its /proc status line that starts
// with field ("SigPnd:", "ShdPnd:", "SigCgt:"): bit N - 1 for signal N; 0
// when it is gone.
std::uint64_t signal_mask(pid_t pid, const char *field);

// Whether signal number is in mask.
bool in_mask(std::uint64_t mask, int number);

// Whether thread tid of process pid has child among its children, as
// /proc/PID/task/TID/children lists them (Linux 3.5, CONFIG_PROC_CHILDREN):
// 1 or 0; -1 where /proc cannot tell (the thread gone, or no such list).
int lists_child(pid_t pid, pid_t tid, pid_t child);

// The thread of process pid that child is a child of; 0 where /proc cannot
// tell.
pid_t parent_thread(pid_t pid, pid_t child);

}  // namespace launcher
