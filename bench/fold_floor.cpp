// The floor for fold_sum: the same level-by-level create-and-join pattern,
// one thread per pair with default attributes, but the workers do nothing.
// fold_sum cannot be faster than this; the benchmark reports how close it is.

#include <pthread.h>

#include <cstdlib>
#include <vector>

namespace {

void *empty_worker(void *)
{
    return nullptr;
}

} // namespace

int main(int argc, char *argv[])
{
    const int n = argc > 1 ? std::atoi(argv[1]) : 0;
    std::vector<pthread_t> slots(static_cast<std::size_t>(n / 2 + 1));
    for (int live = n; live > 1; live = (live + 1) / 2) {
        const int pairs = live / 2;
        int started = 0;
        while (started < pairs && pthread_create(&slots[static_cast<std::size_t>(started)], nullptr, empty_worker, nullptr) == 0) {
            ++started;
        }
        for (int j = 0; j < started; ++j) {
            pthread_join(slots[static_cast<std::size_t>(j)], nullptr);
        }
    }
    return 0;
}
