// fold_sum's code linked into the test, so that the fold can be handed cells
// of the test's choosing and every cell looked at afterwards: the partial sums
// left below n show the pairing (cell j with its mirror L - 1 - j, level by
// level, the middle cell of an odd level carried), and cells far larger than
// the generator ever yields show that both totals wrap in two's complement
// (the sanitizer build turns a signed overflow into a failure).

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

extern int n;
extern int f[];
extern int sum;
void sum_by_thread();
int fold_sum_main(int argc, char *argv[]);

namespace {

const int sentinel = 0x5a5a5a5a;

int wrapped(std::int64_t total)
{
    return static_cast<int>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(total)));
}

int wrapping_add(int x, int y)
{
    return static_cast<int>(static_cast<std::uint32_t>(x) + static_cast<std::uint32_t>(y));
}

// The cells that the mirrored fold leaves behind, computed one pair at a time.
std::vector<int> mirrored_fold(std::vector<int> cells)
{
    for (auto live = static_cast<int>(cells.size()); live > 1; live = (live + 1) / 2) {
        for (int j = 0; j < live / 2; ++j) {
            const auto target = static_cast<std::size_t>(j);
            const auto source = static_cast<std::size_t>(live - 1 - j);
            cells[target] = wrapping_add(cells[target], cells[source]);
        }
    }
    return cells;
}

// Runs the program's fold over the given cells, with sentinels behind them;
// returns what it printed.
std::string fold(const std::vector<int> &cells)
{
    n = static_cast<int>(cells.size());
    for (int i = 0; i < n; ++i) {
        f[i] = cells[static_cast<std::size_t>(i)];
    }
    for (int i = n; i < n + 8; ++i) {
        f[i] = sentinel;
    }
    testing::internal::CaptureStdout();
    sum_by_thread();
    return testing::internal::GetCapturedStdout();
}

std::vector<int> cells_below_n()
{
    return std::vector<int>(f, f + n);
}

TEST(FoldPairing, WorkedExampleLeavesTheMirroredPartialSums)
{
    // Levels of 10, 5, 3 and 2 cells: 0<-9 ... 4<-5, then 0<-4, 1<-3 with
    // cell 2 carried, then 0<-2 with cell 1 carried, then 0<-1. Cells that a
    // level leaves dead keep what they last held.
    EXPECT_EQ(fold({12, 40, 7, 99, 0, 63, 25, 8, 51, 30}), "Sum by thread = 335\n");
    EXPECT_EQ(cells_below_n(), (std::vector<int>{335, 215, 15, 124, 63, 63, 25, 8, 51, 30}));
}

class FoldWrap : public testing::TestWithParam<int> {};

TEST_P(FoldWrap, FoldsLargeCellsToTheWrappedTotalPairingMirrors)
{
    std::vector<int> cells;
    std::int64_t exact = 0;
    for (int i = 0; i < GetParam(); ++i) {
        cells.push_back((i % 3 == 2) ? INT_MIN + i : INT_MAX - i);
        exact += cells.back();
    }

    EXPECT_EQ(fold(cells), "Sum by thread = " + std::to_string(wrapped(exact)) + "\n");
    EXPECT_EQ(cells_below_n(), mirrored_fold(cells));
    for (int i = n; i < n + 8; ++i) {
        EXPECT_EQ(f[i], sentinel) << "cell " << i << " beyond n was written";
    }
}

INSTANTIATE_TEST_SUITE_P(Counts, FoldWrap, testing::Values(2, 3, 5, 16, 17, 100, 257));

TEST(FoldWrap, SequentialTotalWrapsPastTheLargestInt)
{
    // The sequential total starts from the largest int instead of 0, so the
    // first non-zero value carries it past 2^31 - 1.
    sum = INT_MAX;
    const std::time_t before = std::time(nullptr);
    char name[] = "fold_sum";
    char count[] = "50";
    char *argv[] = {name, count, nullptr};
    testing::internal::CaptureStdout();
    ASSERT_EQ(fold_sum_main(2, argv), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::time_t after = std::time(nullptr);

    bool matched = false;
    for (std::time_t t = before; t <= after && !matched; ++t) {
        std::srand(static_cast<unsigned>(t));
        std::int64_t total = INT_MAX;
        std::int64_t values = 0;
        for (int i = 0; i < 50; ++i) {
            const int v = std::rand() % 100;
            total += v;
            values += v;
        }
        matched = out.find("Sum by normal = " + std::to_string(wrapped(total)) + "\n") != std::string::npos &&
                  out.find("Sum by thread = " + std::to_string(values) + "\n") != std::string::npos;
    }
    EXPECT_TRUE(matched) << out;
    EXPECT_LT(sum, 0) << "the total did not wrap";
}

} // namespace
