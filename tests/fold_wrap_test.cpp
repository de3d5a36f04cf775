// fold_sum's fold handed cells of the test's choosing, through fold_harness
// (fold_sum's own code under a command line of ours, built in the flavour of
// the tree under test), with every cell looked at afterwards: the partial sums
// left below n show the pairing (cell j with its mirror L - 1 - j, level by
// level, the middle cell of an odd level carried), and cells far larger than
// the generator ever yields show that both totals wrap in two's complement
// (the sanitizer build turns a signed overflow into a failure).

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <string>
#include <vector>

#include "support.h"

namespace {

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

// What the harness prints after folding cells into the given final cells.
std::string folded(int total, const std::vector<int> &after)
{
    std::string out = "Sum by thread = " + std::to_string(total) + "\ncells:";
    for (const int cell : after) {
        out += " " + std::to_string(cell);
    }
    return out + "\nbeyond n: intact\n";
}

// fold_sum's runs with faults injected check its task records for leaks
// (fold_sum_test); these runs look at the cells alone.
const char no_leak_check[] = "ASAN_OPTIONS=detect_leaks=0";

ProcessResult fold(const std::vector<int> &cells)
{
    std::vector<std::string> args{"fold"};
    std::transform(cells.begin(), cells.end(), std::back_inserter(args), [](int cell) { return std::to_string(cell); });
    return run_program(path_of("fold_harness"), args, {"", {no_leak_check}});
}

TEST(FoldPairing, WorkedExampleLeavesTheMirroredPartialSums)
{
    // Levels of 10, 5, 3 and 2 cells: 0<-9 ... 4<-5, then 0<-4, 1<-3 with
    // cell 2 carried, then 0<-2 with cell 1 carried, then 0<-1. Cells that a
    // level leaves dead keep what they last held.
    const ProcessResult result = fold({12, 40, 7, 99, 0, 63, 25, 8, 51, 30});
    EXPECT_EQ(result.out, folded(335, {335, 215, 15, 124, 63, 63, 25, 8, 51, 30}));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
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
    const ProcessResult result = fold(cells);
    EXPECT_EQ(result.out, folded(wrapped(exact), mirrored_fold(cells)));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
}

INSTANTIATE_TEST_SUITE_P(Counts, FoldWrap, testing::Values(2, 3, 5, 16, 17, 100, 257));

TEST(FoldWrap, SequentialTotalWrapsPastTheLargestInt)
{
    // The sequential total starts from the largest int instead of 0, so the
    // first non-zero value carries it past 2^31 - 1.
    const std::time_t before = std::time(nullptr);
    const ProcessResult result =
        run_program(path_of("fold_harness"), {"main", std::to_string(INT_MAX), "50"}, {"", {no_leak_check}});
    const std::time_t after = std::time(nullptr);
    ASSERT_EQ(result.status, 0) << result.err;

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
        const std::string wrapped_total = std::to_string(wrapped(total));
        matched = result.out == "narg = 2\narg[1] = 50\nn = 50\nSum by normal = " + wrapped_total +
                                    "\nSum by thread = " + std::to_string(values) + "\nsum: " + wrapped_total + "\n";
    }
    EXPECT_TRUE(matched) << result.out;
    EXPECT_NE(result.out.find("\nsum: -"), std::string::npos) << "the total did not wrap";
}

}  // namespace
