// What one call 377 costs, made as procsched makes it: syscall(377, selector,
// reply area). Run as it is, the kernel answers ENOSYS; under the preload or
// the launcher, the emulated service answers, and the difference is what
// emulation costs a caller. tools/bench runs it five ways.
//
//   call_cost CALLS ROUNDS
//
// Prints what the first call got ("status=S errno=E first=W"), then, for each
// round of CALLS calls, the wall time per call in nanoseconds, on one line.

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>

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
