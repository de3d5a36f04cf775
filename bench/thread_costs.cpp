// What threads and locks cost on this machine, as Google Benchmark measures
// them: the costs behind the summing programs.
//
// - Starting and joining threads with default attributes, with 1 to 512 of
//   them alive at once: fold_sum starts one per pair of a level and joins the
//   level before the next, so this bounds its cost per value.
// - One shared 32-bit total incremented under a mutex, under a spin lock and
//   by an atomic add, from 1 to 16 threads: the critical section of
//   mutex_total and spin_total (one addition), without the 1000 thread starts
//   that hide it in those programs. Beyond the core count a spin lock's holder
//   can be preempted while the others burn their time slices spinning.
// - The same increment with no lock at all, to show what the lock is for: the
//   fraction of increments lost, beside the time.

#include <benchmark/benchmark.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

void *empty_worker(void *)
{
    return nullptr;
}

void BM_thread_start_join(benchmark::State &state)
{
    std::vector<pthread_t> threads(static_cast<std::size_t>(state.range(0)));
    for ([[maybe_unused]] auto _ : state) {
        for (auto &thread : threads) {
            if (pthread_create(&thread, nullptr, empty_worker, nullptr) != 0) {
                state.SkipWithError("pthread_create failed");
                return;
            }
        }
        for (const auto &thread : threads) {
            pthread_join(thread, nullptr);
        }
    }
    // Items are threads: items per second gives the cost of one.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_thread_start_join)->ArgName("alive")->Arg(1)->Arg(8)->Arg(64)->Arg(512)->UseRealTime();

// The shared total, and what guards it. Unsigned, so that it wraps as the
// programs' totals do, without undefined behaviour.
std::uint32_t total;
pthread_mutex_t total_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_spinlock_t total_spin;
std::atomic<std::uint32_t> atomic_total;

// Items are increments, summed over all threads: items per second is the
// throughput of the one shared total.
void BM_increment_mutex(benchmark::State &state)
{
    for ([[maybe_unused]] auto _ : state) {
        pthread_mutex_lock(&total_mutex);
        total = total + 1;
        pthread_mutex_unlock(&total_mutex);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_increment_spin(benchmark::State &state)
{
    for ([[maybe_unused]] auto _ : state) {
        pthread_spin_lock(&total_spin);
        total = total + 1;
        pthread_spin_unlock(&total_spin);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_increment_atomic(benchmark::State &state)
{
    for ([[maybe_unused]] auto _ : state) {
        atomic_total.fetch_add(1, std::memory_order_relaxed);
    }
    state.SetItemsProcessed(state.iterations());
}

// No lock: each thread loads the total and stores the value plus one, two
// steps that another thread can come between, so that its increment is
// overwritten and lost. Relaxed atomic operations make that race real
// without undefined behaviour, and compile to the plain load and store an
// unguarded `total = total + 1` does. 64 bits, so that the count of the
// increments that arrived cannot wrap.
std::atomic<std::uint64_t> racy_total;

void BM_increment_unlocked(benchmark::State &state)
{
    if (state.thread_index() == 0) {
        racy_total.store(0, std::memory_order_relaxed);
    }
    // Every thread waits at the loop's start until all have come, and at its
    // end until all have finished: the reset above comes before any
    // increment, and thread 0 reads below what all of them left.
    for ([[maybe_unused]] auto _ : state) {
        racy_total.store(racy_total.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
    // Each thread ran the same number of iterations. Counters are summed over
    // the threads, so thread 0 alone sets this one.
    if (state.thread_index() == 0) {
        const double asked = static_cast<double>(state.iterations()) * state.threads();
        state.counters["lost_fraction"] = 1.0 - static_cast<double>(racy_total.load()) / asked;
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_increment_mutex)->ThreadRange(1, 16)->UseRealTime();
BENCHMARK(BM_increment_spin)->ThreadRange(1, 16)->UseRealTime();
BENCHMARK(BM_increment_atomic)->ThreadRange(1, 16)->UseRealTime();
BENCHMARK(BM_increment_unlocked)->ThreadRange(1, 16)->UseRealTime();

}  // namespace

int main(int argc, char **argv)
{
    if (pthread_spin_init(&total_spin, PTHREAD_PROCESS_PRIVATE) != 0) {
        (void)std::fputs("cannot initialise the spin lock\n", stderr);
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
