// fold_sum's code linked into the test, so that the fold can be handed cells
// far larger than the generator ever yields: both totals must wrap in two's
// complement (the sanitizer build turns a signed overflow into a failure).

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

class FoldWrap : public testing::TestWithParam<int> {};

TEST_P(FoldWrap, FoldsLargeCellsToTheWrappedTotal)
{
    n = GetParam();
    std::int64_t exact = 0;
    for (int i = 0; i < n; ++i) {
        f[i] = (i % 3 == 2) ? INT_MIN + i : INT_MAX - i;
        exact += f[i];
    }
    for (int i = n; i < n + 8; ++i) {
        f[i] = sentinel;
    }
    testing::internal::CaptureStdout();
    sum_by_thread();
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(out, "Sum by thread = " + std::to_string(wrapped(exact)) + "\n");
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
