// What starting a program costs, as a shell starts one: a new process, the
// program's exec, and the wait for its end. tools/bench runs it for
// /bin/true alone and under the launcher, which either becomes the program
// (errors its filter answers) or starts a keeper and a witness beside it
// (replies).
//
//   start_cost STARTS ROUNDS PROGRAM [ARGS...]
//
// Prints, for each round of STARTS starts, the wall time per start in
// microseconds, on one line.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>

extern char **environ;

namespace {

std::int64_t now()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

}  // namespace

int main(int argc, char *argv[])
{
    const long starts = argc >= 4 ? std::strtol(argv[1], nullptr, 10) : 0;
    const long rounds = argc >= 4 ? std::strtol(argv[2], nullptr, 10) : 0;
    if (starts < 1 || rounds < 1) {
        (void)std::fprintf(stderr, "usage: start_cost STARTS ROUNDS PROGRAM [ARGS...]\n");
        return 2;
    }
    char **command = argv + 3;
    for (long round = 0; round < rounds; ++round) {
        const std::int64_t began = now();
        for (long k = 0; k < starts; ++k) {
            pid_t child = 0;
            int status = 0;
            if (posix_spawn(&child, command[0], nullptr, nullptr, command, environ) != 0 ||
                waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                (void)std::fprintf(stderr, "start_cost: %s did not start and end with 0\n", command[0]);
                return 1;
            }
        }
        std::printf("%s%.1f", round == 0 ? "" : " ",
                    static_cast<double>(now() - began) / 1e3 / static_cast<double>(starts));
    }
    std::printf("\n");
    return 0;
}
