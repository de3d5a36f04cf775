// The total fold_sum computes, done the two obvious other ways: a plain loop,
// and one thread per core, each totalling a contiguous slice, the main thread
// then adding the slices. tools/bench sets both beside fold_sum and its floor
// (fold_floor.cpp) in one figure of cost per value.
//
//   plain_totals N    prints "loop S", "per_core S" and "cores K", one a line:
//                     S the seconds one totalling of N values takes
//
// The values are made as fold_sum makes them (rand() % 100). Only the
// totalling is timed, from inside: the whole process would be mostly its
// start and the values' making, which cost more than a loop's totalling of
// them. (fold_sum is timed as a whole process: its thread per value costs
// thousands of times more than either.) A totalling too short for the clock
// is repeated until the repeats take 20 ms, and the time is their mean.

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

namespace {

// A slice of the values, and its total once its thread is done.
struct Slice {
    const int *first;
    long count;
    unsigned total;
};

// Totals wrap in 32 bits, as fold_sum's do.
unsigned plain_total(const int *values, long count)
{
    unsigned total = 0;
    for (long i = 0; i < count; ++i) {
        total += static_cast<unsigned>(values[i]);
    }
    return total;
}

void *total_slice(void *arg)
{
    auto *slice = static_cast<Slice *>(arg);
    slice->total = plain_total(slice->first, slice->count);
    return nullptr;
}

// One thread per core, each on a contiguous slice; the main thread adds the
// slices. A slice whose thread cannot start is totalled here.
unsigned per_core_total(const int *values, long count, std::vector<Slice> &slices, std::vector<pthread_t> &threads)
{
    const long cores = static_cast<long>(slices.size());
    std::vector<bool> started(slices.size());
    for (long k = 0; k < cores; ++k) {
        const long begin = count * k / cores;
        const long end = count * (k + 1) / cores;
        Slice &slice = slices[static_cast<std::size_t>(k)];
        slice = Slice{values + begin, end - begin, 0};
        started[static_cast<std::size_t>(k)] =
            pthread_create(&threads[static_cast<std::size_t>(k)], nullptr, total_slice, &slice) == 0;
        if (!started[static_cast<std::size_t>(k)]) {
            total_slice(&slice);
        }
    }
    unsigned total = 0;
    for (long k = 0; k < cores; ++k) {
        if (started[static_cast<std::size_t>(k)]) {
            pthread_join(threads[static_cast<std::size_t>(k)], nullptr);
        }
        total += slices[static_cast<std::size_t>(k)].total;
    }
    return total;
}

double seconds_now()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The mean seconds of one totalling by way, which must give expected.
template <typename Way>
double time_way(Way way, unsigned expected, const char *name)
{
    const double shortest = 0.02;
    long repeats = 0;
    const double begin = seconds_now();
    double elapsed = 0;
    do {
        // The values do not change between repeats; this tells the compiler
        // that they might, so that every repeat totals them again.
        asm volatile("" ::: "memory");
        if (way() != expected) {
            (void)std::fprintf(stderr, "plain_totals: %s gave a wrong total\n", name);
            std::exit(1);  // NOLINT(concurrency-mt-unsafe): every thread of ours is joined by now
        }
        ++repeats;
        elapsed = seconds_now() - begin;
    } while (elapsed < shortest);
    return elapsed / static_cast<double>(repeats);
}

}  // namespace

int main(int argc, char *argv[])
{
    const long n = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 0;
    if (n < 1) {
        (void)std::fputs("usage: plain_totals N (N > 0)\n", stderr);
        return 2;
    }
    // NOLINTNEXTLINE(cert-msc32-c,cert-msc51-cpp): the values as fold_sum makes them; which ones does not matter
    srand(static_cast<unsigned>(time(nullptr)));
    std::vector<int> values(static_cast<std::size_t>(n));
    unsigned expected = 0;
    for (int &v : values) {
        // NOLINTNEXTLINE(cert-msc30-c,cert-msc50-cpp): the values as fold_sum makes them
        v = rand() % 100;
        expected += static_cast<unsigned>(v);
    }
    // The processors this run may use (a cpuset or taskset may allow fewer
    // than are online).
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    const int cores = sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 1;
    std::vector<Slice> slices(static_cast<std::size_t>(cores > 0 ? cores : 1));
    std::vector<pthread_t> threads(slices.size());

    const double loop = time_way([&] { return plain_total(values.data(), n); }, expected, "the loop");
    const double per_core =
        time_way([&] { return per_core_total(values.data(), n, slices, threads); }, expected, "one thread per core");
    std::printf("loop %.9g\nper_core %.9g\ncores %zu\n", loop, per_core, slices.size());
    return 0;
}
