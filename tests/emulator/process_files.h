/* What the launcher's test programs both look at: the marker files by which
 * a test, the caller and hold_writer tell each other how far they have got,
 * who holds a seccomp listener, and what a command line holds; and the
 * pause between two looks. */
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

/* Sleeps ms milliseconds (below a second), between two looks at a state. */
static inline void pause_ms(long ms)
{
    const struct timespec pause = {0, ms * 1000000};
    (void)nanosleep(&pause, NULL);
}

/* Creates DIR/name, empty. */
static inline void touch(const char *dir, const char *name)
{
    char path[4096];
    (void)snprintf(path, sizeof path, "%s/%s", dir, name);
    const int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        (void)close(fd);
    }
}

/* Whether the process of this id (in decimal) holds a seccomp listener. */
static inline int holds_listener(const char *pid)
{
    char path[64];
    (void)snprintf(path, sizeof path, "/proc/%s/fd", pid);
    DIR *fds = opendir(path);
    int found = 0;
    /* cppcheck-suppress readdirCalled ; one thread reads this folder, and readdir_r is deprecated */
    for (struct dirent *entry = fds != NULL ? readdir(fds) : NULL; entry != NULL && !found; entry = readdir(fds)) {
        char link[4096];
        char target[256];
        (void)snprintf(link, sizeof link, "%s/%s", path, entry->d_name);
        const ssize_t length = readlink(link, target, sizeof target - 1);
        if (length > 0) {
            target[length] = '\0';
            found = strcmp(target, "anon_inode:seccomp notify") == 0;
        }
    }
    if (fds != NULL) {
        (void)closedir(fds);
    }
    return found;
}

/* Whether the command line of the process of this id (in decimal) holds
 * token. */
static inline int command_holds(const char *pid, const char *token)
{
    char path[64];
    (void)snprintf(path, sizeof path, "/proc/%s/cmdline", pid);
    FILE *file = fopen(path, "re");
    char text[8192];
    size_t length = file != NULL ? fread(text, 1, sizeof text - 1, file) : 0;
    if (file != NULL) {
        (void)fclose(file);
    }
    for (size_t k = 0; k < length; ++k) {
        if (text[k] == '\0') {
            text[k] = ' ';
        }
    }
    text[length] = '\0';
    return strstr(text, token) != NULL;
}
