// The floor for fold_sum: the same level-by-level create-and-join pattern,
// one thread per pair with default attributes, but the workers do nothing and
// there is no data. fold_sum cannot be faster than this; the benchmark shows
// how close it comes.
//
// A start that fails is handled as fold_sum handles it: join the workers
// still outstanding and try again, and give the pair up (fold_sum folds it in
// its own thread) only when none is left to join. So both make the same
// thread starts, also past the system's thread limit.
//
// It prints, for the benchmark's figure, the most workers it had alive at
// once and how many starts failed: where starts failed, that most is the
// system's thread limit as this process met it.

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

void *empty_worker(void *)
{
    return nullptr;
}

// Joins the workers in slots [first, end), in start order.
void join_workers(std::vector<pthread_t> &slots, int first, int end)
{
    for (int j = first; j < end; ++j) {
        pthread_join(slots[static_cast<std::size_t>(j)], nullptr);
    }
}

}  // namespace

int main(int argc, char *argv[])
{
    // n as fold_sum takes it, within fold_sum's capacity.
    const long n = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 0;
    if (n < 1 || n > 100000005) {
        return 2;
    }
    std::vector<pthread_t> slots(static_cast<std::size_t>(n / 2 + 1));
    int most_alive = 0;
    long failed_starts = 0;
    for (int live = static_cast<int>(n); live > 1; live = (live + 1) / 2) {
        const int pairs = live / 2;
        // Slots [pending, j) hold workers started and not yet joined.
        int pending = 0;
        for (int j = 0; j < pairs; ++j) {
            bool started = true;
            while (pthread_create(&slots[static_cast<std::size_t>(j)], nullptr, empty_worker, nullptr) != 0) {
                ++failed_starts;
                if (pending == j) {
                    pending = j + 1;  // nothing to wait for: fold_sum folds this pair itself
                    started = false;
                    break;
                }
                join_workers(slots, pending, j);
                pending = j;
            }
            if (started && j + 1 - pending > most_alive) {
                most_alive = j + 1 - pending;
            }
        }
        join_workers(slots, pending, pairs);
    }
    std::printf("most_alive=%d failed_starts=%ld\n", most_alive, failed_starts);
    return 0;
}
