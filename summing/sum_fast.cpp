// fold_sum: totals n pseudo-random values twice, once sequentially while
// generating them and once by a threaded pairwise fold (one thread per pair,
// level by level), and prints both totals so they can be compared.
//
// Of the three summing programs this is the lock-free one: the workers of a
// level touch disjoint cells, so the only synchronisation is create and join.
// mutex_total and spin_total show the opposite design, where all threads add
// into one total under a lock.

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

// Capacity of the static arrays; not 10^8 on purpose.
const int N = 100000005;

int n;
int a[N];
int f[N];
int sum;
pthread_t thread[N];

struct fold_pair {
    int target;
    int source;
};

// Totals wrap in two's complement. The arithmetic is done on unsigned values,
// where wrapping is defined; the conversion back is exact modulo 2^32.
static int total_add(int x, int y)
{
    return static_cast<int>(static_cast<unsigned>(x) + static_cast<unsigned>(y));
}

// Reads the count the way atoi does (leading white space, one sign, decimal
// digits up to the first other character), but without atoi's undefined
// behaviour outside the int range: strtol saturates, and the caller sees the
// saturated value as too large or as not positive.
static long long parse_count(const char *text)
{
    return std::strtoll(text, nullptr, 10);
}

void *worker_thread(void *arg)
{
    auto *pair = static_cast<fold_pair *>(arg);
    const int target = pair->target;
    const int source = pair->source;
    std::free(pair);
    f[target] = total_add(f[target], f[source]);
    pthread_exit(nullptr);
}

// Joins the workers in slots [first, end), in start order.
static void join_workers(int first, int end)
{
    for (int j = first; j < end; ++j) {
        pthread_join(thread[j], nullptr);
    }
}

void sum_by_thread()
{
    int L = n;
    while (L > 1) {
        const int pairs = L / 2;
        // Slots [pending, j) hold workers started and not yet joined. A pair
        // is folded by the main thread only when that range is empty, so it
        // stays contiguous and the join phase can walk it in start order.
        int pending = 0;
        for (int j = 0; j < pairs; ++j) {
            const int source = L - 1 - j;
            auto *pair = static_cast<fold_pair *>(std::calloc(1, sizeof(fold_pair)));
            if (pair != nullptr) {
                pair->target = j;
                pair->source = source;
            }
            for (;;) {
                if (pair != nullptr && pthread_create(&thread[j], nullptr, worker_thread, pair) == 0) {
                    break;
                }
                // No worker for this pair. While workers are running, join
                // them to free their threads and try the start again; with
                // none left to join, fold the pair here. A pair without a
                // record is folded here at once, after the join, so that the
                // running workers stay one contiguous range.
                if (pair != nullptr && pending < j) {
                    join_workers(pending, j);
                    pending = j;
                    continue;
                }
                join_workers(pending, j);
                std::free(pair);
                f[j] = total_add(f[j], f[source]);
                pending = j + 1;
                break;
            }
        }
        join_workers(pending, pairs);
        L = (L + 1) / 2;
    }
    printf("Sum by thread = %d\n", f[0]);
}

int main(int argc, char *argv[])
{
    // NOLINTNEXTLINE(cert-msc32-c,cert-msc51-cpp): the data set is defined by seeding with the time
    srand(static_cast<unsigned>(time(nullptr)));
    if (argc < 2) {
        return puts("Error: n is required");
    }
    const long long requested = parse_count(argv[1]);
    if (requested <= 0) {
        return puts("Error: n <= 0 || n is not number");
    }
    if (requested > N) {
        return printf("Error: n > %d is too large\n", N);
    }
    n = static_cast<int>(requested);
    printf("narg = %d\n", argc);
    printf("arg[1] = %s\n", argv[1]);
    printf("n = %d\n", n);
    for (int i = 0; i < n; ++i) {
        // NOLINTNEXTLINE(cert-msc30-c,cert-msc50-cpp): the data set is defined as rand() % 100
        a[i] = rand() % 100;
        f[i] = a[i];
        sum = total_add(sum, a[i]);
    }
    printf("Sum by normal = %d\n", sum);
    sum_by_thread();
    return 0;
}
