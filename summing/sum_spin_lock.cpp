// spin_total: 1000 threads each add their own index into one shared total
// under a spin lock; the main thread joins them all, prints the total, then
// prints the total a sequential pass over the same indices gives.
//
// mutex_total is the same program with a mutex in place of the spin lock; keep
// the two line for line alike so they can be read side by side. fold_sum
// shows the lock-free alternative, where threads never share a cell.

#include <pthread.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>

int sum;
pthread_spinlock_t slock;

// Totals wrap in two's complement; unsigned arithmetic keeps that defined.
static int total_add(int x, int y)
{
    return static_cast<int>(static_cast<unsigned>(x) + static_cast<unsigned>(y));
}

void *Sum(void *arg)
{
    // The index travels by value in the pointer itself, not through storage.
    const int index = static_cast<int>(reinterpret_cast<std::intptr_t>(arg));
    pthread_spin_lock(&slock);
    sum = total_add(sum, index);
    pthread_spin_unlock(&slock);
    return nullptr;
}

int main()
{
    pthread_t threads[1000];
    // Taking a spin lock whose initialisation failed is undefined, so this
    // refuses to go on just as mutex_total does.
    if (pthread_spin_init(&slock, PTHREAD_PROCESS_PRIVATE) != 0) {
        puts("\n spin lock init failed");
        return 1;
    }
    for (int i = 0; i < 1000; ++i) {
        // NOLINTNEXTLINE(performance-no-int-to-ptr): the index travels by value in the pointer itself
        void *const index = reinterpret_cast<void *>(static_cast<std::intptr_t>(i));
        const int rc = pthread_create(&threads[i], nullptr, Sum, index);
        if (rc != 0) {
            std::cout << "Error:unable to create thread," << rc << std::endl;
            exit(-1);  // NOLINT(concurrency-mt-unsafe): ending at once, workers running, is the defined failure
        }
    }
    for (int i = 0; i < 1000; ++i) {
        pthread_join(threads[i], nullptr);
    }
    std::cout << "Final, Sum is:" << sum << std::endl;
    pthread_spin_destroy(&slock);
    sum = 0;
    for (int i = 0; i < 1000; ++i) {
        sum = total_add(sum, i);
    }
    std::cout << "Sum must be:" << sum << std::endl;
    return 0;
}
