// fold_sum's own code (sum_fast.cpp, its main renamed) under a command line
// of the tests' choosing, built in every tree's flavour, so that the fold can
// be handed cells that the program never generates and every cell looked at
// afterwards:
//
//   fold_harness fold C0 C1 ...    folds the given cells, with sentinels
//                                  behind them; prints the fold's own line,
//                                  then "cells:" and every cell below n, then
//                                  "beyond n: intact" or "beyond n: written"
//   fold_harness main START N      runs fold_sum's main for "fold_sum N" with
//                                  the sequential total starting at START,
//                                  then prints "sum: " and that total
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern int n;
extern int f[];
extern int sum;
void sum_by_thread();
int fold_sum_main(int argc, char *argv[]);

namespace {

const int sentinel = 0x5a5a5a5a;
const int sentinels = 8;

int fold(int count, char **cells)
{
    n = count;
    for (int i = 0; i < n; ++i) {
        f[i] = static_cast<int>(std::strtol(cells[i], nullptr, 10));
    }
    for (int i = n; i < n + sentinels; ++i) {
        f[i] = sentinel;
    }
    sum_by_thread();
    std::printf("cells:");
    for (int i = 0; i < n; ++i) {
        std::printf(" %d", f[i]);
    }
    bool intact = true;
    for (int i = n; i < n + sentinels; ++i) {
        intact = intact && f[i] == sentinel;
    }
    std::printf("\nbeyond n: %s\n", intact ? "intact" : "written");
    return 0;
}

int run_main(const char *start, char *count)
{
    sum = static_cast<int>(std::strtol(start, nullptr, 10));
    char name[] = "fold_sum";
    char *argv[] = {name, count, nullptr};
    const int status = fold_sum_main(2, argv);
    std::printf("sum: %d\n", sum);
    return status;
}

}  // namespace

int main(int argc, char *argv[])
{
    if (argc >= 3 && std::strcmp(argv[1], "fold") == 0) {
        return fold(argc - 2, argv + 2);
    }
    if (argc == 4 && std::strcmp(argv[1], "main") == 0) {
        return run_main(argv[2], argv[3]);
    }
    (void)std::fputs("usage: fold_harness fold C0 C1 ... | main START N\n", stderr);
    return 2;
}
