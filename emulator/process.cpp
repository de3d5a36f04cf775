// The launcher's processes as processes (process.h).

#include "process.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <span>

namespace launcher {

namespace {

char *first_word = nullptr;

// The start of /proc/PID/NAME's text, NUL-terminated, in text; false when it
// cannot be read.
bool read_proc(pid_t pid, const char *name, char *text, std::size_t room)
{
    char path[48];
    (void)std::snprintf(path, sizeof path, "/proc/%d/%s", static_cast<int>(pid), name);
    const int file = open(path, O_RDONLY | O_CLOEXEC);
    const ssize_t length = file >= 0 ? read(file, text, room - 1) : -1;
    if (file >= 0) {
        (void)close(file);
    }
    text[length > 0 ? length : 0] = '\0';
    return length > 0;
}

// Closes the descriptors from first to last: by close_range (Linux 5.9),
// or one by one as /proc/self/fd lists them before it.
void close_between(unsigned first, unsigned last)
{
    if (syscall(SYS_close_range, first, last, 0) == 0 || errno != ENOSYS) {
        return;
    }
    const int listing = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) {
        return;
    }
    // The listing goes by descriptor number, so closing those already
    // listed leaves the rest where they were.
    char entries[1 << 14];
    for (long got = 0; (got = syscall(SYS_getdents64, listing, entries, sizeof entries)) > 0;) {
        for (long at = 0; at < got;) {
            const auto *entry = reinterpret_cast<const dirent64 *>(entries + at);
            char *end = nullptr;
            const unsigned long fd = std::strtoul(entry->d_name, &end, 10);
            if (end != entry->d_name && *end == '\0' && fd >= first && fd <= last &&
                fd != static_cast<unsigned>(listing)) {
                (void)close(static_cast<int>(fd));
            }
            at += entry->d_reclen;
        }
    }
    (void)close(listing);
}

}  // namespace

void remember_name(char *word)
{
    first_word = word;
}

void take_name(const char *name)
{
    (void)prctl(PR_SET_NAME, name, 0, 0, 0);
    if (first_word == nullptr) {
        return;
    }
    // The word's own bytes, and no more: the arguments follow it. What the
    // name leaves of the word is blanked, a name longer than it cut short.
    const std::size_t room = std::strlen(first_word);
    for (std::size_t k = 0; k < room; ++k) {
        first_word[k] = k < std::strlen(name) ? name[k] : '\0';
    }
}

void keep_only(std::initializer_list<int> kept)
{
    const int nothing = open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd = 0; fd < 3; ++fd) {
        if (nothing >= 0 && fd != nothing) {
            (void)dup2(nothing, fd);
        }
    }
    // In order, so that the ranges between them can be closed.
    int sorted[8];
    std::size_t count = 0;
    for (const int fd : kept) {
        if (count == std::size(sorted)) {
            break;
        }
        std::size_t at = count++;
        for (; at > 0 && sorted[at - 1] > fd; --at) {
            sorted[at] = sorted[at - 1];
        }
        sorted[at] = fd;
    }
    int from = 3;
    for (const int fd : std::span<const int>(sorted, count)) {
        if (fd >= from) {
            if (fd > from) {
                close_between(static_cast<unsigned>(from), static_cast<unsigned>(fd - 1));
            }
            from = fd + 1;
        }
    }
    close_between(static_cast<unsigned>(from), ~0U);
}

char process_state(pid_t pid)
{
    char text[512];
    if (!read_proc(pid, "stat", text, sizeof text)) {
        return '\0';
    }
    // "pid (name) S ...": the name may hold anything, the state follows its
    // last parenthesis.
    const char *end = std::strrchr(text, ')');
    return end != nullptr && end[1] == ' ' ? end[2] : '\0';
}

bool lineage(pid_t pid, Lineage *found)
{
    char text[512];
    if (!read_proc(pid, "stat", text, sizeof text)) {
        return false;
    }
    // "pid (name) S ppid pgrp session ...": the name may hold anything, the
    // fields follow its last parenthesis.
    const char *end = std::strrchr(text, ')');
    if (end == nullptr || end[1] != ' ' || end[2] == '\0' || end[3] != ' ') {
        return false;
    }
    long ids[3] = {};
    const char *at = end + 3;  // past the state
    for (long &id : ids) {
        char *after = nullptr;
        errno = 0;
        id = std::strtol(at, &after, 10);
        if (after == at || errno != 0 || (*after != ' ' && *after != '\0')) {
            return false;
        }
        at = after;
    }
    *found = {static_cast<pid_t>(ids[0]), static_cast<pid_t>(ids[1]), static_cast<pid_t>(ids[2])};
    return true;
}

std::size_t members_of(pid_t group, pid_t *members, std::size_t room)
{
    const int listing = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) {
        return 0;
    }
    std::size_t count = 0;
    char entries[1 << 14];
    for (long got = 0; count < room && (got = syscall(SYS_getdents64, listing, entries, sizeof entries)) > 0;) {
        for (long at = 0; at < got && count < room;) {
            const auto *entry = reinterpret_cast<const dirent64 *>(entries + at);
            char *end = nullptr;
            const long pid = std::strtol(entry->d_name, &end, 10);
            Lineage seen{};
            if (end != entry->d_name && *end == '\0' && lineage(static_cast<pid_t>(pid), &seen) &&
                seen.group == group) {
                members[count++] = static_cast<pid_t>(pid);
            }
            at += entry->d_reclen;
        }
    }
    (void)close(listing);
    return count;
}

bool orphaned(pid_t group)
{
    pid_t members[512];
    const std::size_t count = members_of(group, members, std::size(members));
    for (std::size_t k = 0; k < count; ++k) {
        Lineage member{};
        Lineage parent{};
        if (lineage(members[k], &member) && lineage(member.parent, &parent) && parent.group != group &&
            parent.session == member.session) {
            return false;
        }
    }
    return count > 0;
}

std::uint64_t signal_mask(pid_t pid, const char *field)
{
    char text[4096];
    if (!read_proc(pid, "status", text, sizeof text)) {
        return 0;
    }
    const char *line = std::strstr(text, field);
    return line != nullptr ? std::strtoull(line + std::strlen(field), nullptr, 16) : 0;
}

bool in_mask(std::uint64_t mask, int number)
{
    return ((mask >> (number - 1)) & 1U) != 0;
}

int lists_child(pid_t pid, pid_t tid, pid_t child)
{
    char path[64];
    (void)std::snprintf(path, sizeof path, "/proc/%d/task/%d/children", static_cast<int>(pid), static_cast<int>(tid));
    const int file = open(path, O_RDONLY | O_CLOEXEC);
    if (file < 0) {
        return -1;
    }
    // A list of any length, read a piece at a time: a number cut at a
    // piece's end goes on in the next.
    char text[4097];
    std::size_t kept = 0;
    int listed = 0;
    for (ssize_t got = 0; listed == 0 && (got = read(file, text + kept, sizeof text - 1 - kept)) > 0;) {
        const std::size_t length = kept + static_cast<std::size_t>(got);
        text[length] = '\0';
        std::size_t at = 0;
        while (listed == 0) {
            char *end = nullptr;
            const long number = std::strtol(text + at, &end, 10);
            if (end == text + at || *end == '\0') {
                break;  // (nothing more, or a number that may go on)
            }
            listed = number == child ? 1 : 0;
            at = static_cast<std::size_t>(end - text);
        }
        kept = length - at;
        std::memmove(text, text + at, kept);
    }
    if (listed == 0 && kept > 0) {
        text[kept] = '\0';
        listed = std::strtol(text, nullptr, 10) == child ? 1 : 0;
    }
    (void)close(file);
    return listed;
}

pid_t parent_thread(pid_t pid, pid_t child)
{
    char path[48];
    (void)std::snprintf(path, sizeof path, "/proc/%d/task", static_cast<int>(pid));
    const int listing = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) {
        return 0;
    }
    pid_t found = 0;
    char entries[1 << 12];
    for (long got = 0; found == 0 && (got = syscall(SYS_getdents64, listing, entries, sizeof entries)) > 0;) {
        for (long at = 0; at < got && found == 0;) {
            const auto *entry = reinterpret_cast<const dirent64 *>(entries + at);
            char *end = nullptr;
            const long tid = std::strtol(entry->d_name, &end, 10);
            if (end != entry->d_name && *end == '\0' && lists_child(pid, static_cast<pid_t>(tid), child) == 1) {
                found = static_cast<pid_t>(tid);
            }
            at += entry->d_reclen;
        }
    }
    (void)close(listing);
    return found;
}

}  // namespace launcher
