// What one call 377 costs, made as procsched makes it: syscall(377, selector,
// reply area). Run as it is, the kernel answers ENOSYS; under the preload or
// the launcher, the emulated service answers, and the difference is what
// emulation costs a caller. tools/bench runs it six ways.
//
//   call_cost CALLS ROUNDS
//   call_cost --interrupted CALLS MICROSECONDS
//
// Prints what the first call got ("status=S errno=E first=W"), then, for each
// round of CALLS calls, the wall time per call in nanoseconds, on one line.
// With --interrupted, CALLS calls while a timer interrupts them every
// MICROSECONDS with a handler that asks for no restart, as a program may:
// "calls=N eintr=K other=O", K the calls that failed with EINTR.

#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

std::int64_t now()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

volatile sig_atomic_t ticks;

void tick(int /*number*/)
{
    ticks = ticks + 1;
}

int count_interruptions(long calls, long microseconds)
{
    struct sigaction action {};
    action.sa_handler = tick;
    sigemptyset(&action.sa_mask);
    const itimerval every{{0, microseconds}, {0, microseconds}};
    if (calls < 1 || microseconds < 1 || sigaction(SIGALRM, &action, nullptr) != 0 ||
        setitimer(ITIMER_REAL, &every, nullptr) != 0) {
        (void)std::fprintf(stderr, "usage: call_cost --interrupted CALLS MICROSECONDS\n");
        return 2;
    }
    long interrupted = 0;
    long other = 0;
    for (long c = 0; c < calls; ++c) {
        std::uint64_t area[11] = {};
        if (syscall(377, 1, area) != 0) {
            interrupted += errno == EINTR ? 1 : 0;
            other += errno == EINTR ? 0 : 1;
        }
    }
    const itimerval stop{};
    (void)setitimer(ITIMER_REAL, &stop, nullptr);
    std::printf("calls=%ld eintr=%ld other=%ld\n", calls, interrupted, other);
    return 0;
}

}  // namespace

int main(int argc, char *argv[])
{
    if (argc == 4 && std::strcmp(argv[1], "--interrupted") == 0) {
        return count_interruptions(std::strtol(argv[2], nullptr, 10), std::strtol(argv[3], nullptr, 10));
    }
    const long calls = argc == 3 ? std::strtol(argv[1], nullptr, 10) : 0;
    const long rounds = argc == 3 ? std::strtol(argv[2], nullptr, 10) : 0;
    if (calls < 1 || rounds < 1) {
        (void)std::fprintf(stderr, "usage: call_cost CALLS ROUNDS\n");
        return 2;
    }
    std::uint64_t area[11] = {};
    errno = 0;
    const long status = syscall(377, 1, area);
    std::printf("status=%ld errno=%d first=%llu\n", status, status == -1 ? errno : 0,
                static_cast<unsigned long long>(area[0]));
    for (long r = 0; r < rounds; ++r) {
        const std::int64_t start = now();
        for (long c = 0; c < calls; ++c) {
            (void)syscall(377, 1, area);
        }
        std::printf("%s%.1f", r == 0 ? "" : " ", static_cast<double>(now() - start) / static_cast<double>(calls));
    }
    std::printf("\n");
    return 0;
}
