/*
 * Runs a program to its end with its three standard streams on pipes and returns what it wrote and
 * how it ended. The argument and environment lists are built first, then the child is spawned, and
 * one poll loop serves all three pipes until both outputs reach their end and the input is written
 * or refused. Only then is the child waited for. A failure of the harness itself throws, while a
 * failing child is reported through the status.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char **environ;

namespace {

// Reads errno for its message, so it must directly follow the call that failed.
void check(bool ok, const char *what)
{
    if (!ok) {
        throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
    }
}

std::vector<std::string> merged_environment(const std::vector<std::string> &extra)
{
    std::vector<std::string> env;
    for (char **entry = environ; *entry != nullptr; ++entry) {
        const std::string item = *entry;
        // Keeps the equals sign in the name, so that an extra PATH=x replaces PATH but not
        // PATHEXT.
        const std::string name = item.substr(0, item.find('=') + 1);
        bool overridden = false;
        for (const auto &e : extra) {
            overridden = overridden || e.compare(0, name.size(), name) == 0;
        }
        if (!overridden) {
            env.push_back(item);
        }
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// The result borrows the strings' own buffers: items must outlive it and stay unchanged. The
// closing null is the end mark that argv and envp require.
std::vector<char *> pointers(std::vector<std::string> &items)
{
    std::vector<char *> result;
    for (auto &s : items) {
        result.push_back(s.data());
    }
    result.push_back(nullptr);
    return result;
}

} // namespace

ProcessResult run_program(const std::string &path, const std::vector<std::string> &args,
                          const ProcessOptions &options)
{
    int in[2];
    int out[2];
    int err[2];
    // Close-on-exec keeps the original descriptors out of the child, where only the duplicates on
    // 0, 1 and 2 stay open. A child that inherited the write end of its own input would never see
    // end of file.
    check(pipe2(in, O_CLOEXEC) == 0 && pipe2(out, O_CLOEXEC) == 0 && pipe2(err, O_CLOEXEC) == 0, "pipe");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);

    std::vector<std::string> argv_items{path};
    argv_items.insert(argv_items.end(), args.begin(), args.end());
    std::vector<std::string> env_items = merged_environment(options.env);
    auto argv = pointers(argv_items);
    auto envp = pointers(env_items);

    // A child may close its input early; the test must not die of SIGPIPE
    // for that, while the child keeps the default action.
    signal(SIGPIPE, SIG_IGN);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // An ignored signal stays ignored across exec, so the default has to be asked for explicitly.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    const int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The parent must drop its copies of the child's ends: while it held a write end of an output,
    // reading that pipe would never report the end.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (rc != 0) {
        close(in[1]);
        close(out[0]);
        close(err[0]);
        // posix_spawn returns its error number instead of setting errno, which check reads.
        errno = rc;
        check(false, "posix_spawn");
    }

    // Feed standard input and drain both outputs together, so that neither
    // side can block the other on a full pipe.
    ProcessResult result;
    std::size_t written = 0;
    int in_fd = in[1];
    if (options.input.empty()) {
        close(in_fd);
        in_fd = -1;
    } else {
        // A blocking write larger than the room in the pipe would stall here while the child waits
        // for its output to be drained.
        fcntl(in_fd, F_SETFL, O_NONBLOCK);
    }
    int open_outputs = 2;
    pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in_fd, POLLOUT, 0}};
    std::string *sinks[2] = {&result.out, &result.err};
    while (open_outputs > 0 || in_fd >= 0) {
        // poll skips negative descriptors, so a finished stream stays in the array at -1.
        fds[2].fd = in_fd;
        if (poll(fds, 3, -1) < 0) {
            check(errno == EINTR, "poll");
            continue;
        }
        for (int k = 0; k < 2; ++k) {
            // A hang-up can arrive with data still in the pipe, so it leads to a read as well;
            // only a read of 0 bytes, or an error other than EINTR, ends the stream.
            if (fds[k].fd >= 0 && (fds[k].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                char buffer[65536];
                const ssize_t got = read(fds[k].fd, buffer, sizeof buffer);
                if (got > 0) {
                    sinks[k]->append(buffer, static_cast<std::size_t>(got));
                } else if (got == 0 || errno != EINTR) {
                    close(fds[k].fd);
                    fds[k].fd = -1;
                    --open_outputs;
                }
            }
        }
        if (in_fd >= 0 && fds[2].revents != 0) {
            // A write may take only part of the input, so the next round goes on from written.
            const ssize_t put = write(in_fd, options.input.data() + written, options.input.size() - written);
            if (put > 0) {
                written += static_cast<std::size_t>(put);
            }
            // A child that stops reading early closes the pipe; that is its
            // right, not a test failure.
            if (written == options.input.size() || (put < 0 && errno != EAGAIN && errno != EINTR)) {
                close(in_fd);
                in_fd = -1;
            }
        }
    }

    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0) {
        check(errno == EINTR, "waitpid");
    }
    // Follows the shell's convention for a death by signal: SIGABRT, number 6, gives 134.
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    return result;
}
