// The example caller that callers copy, examples/procsched_demo.c: every
// selector it is given reaches procsched as the 32-bit integer written, and
// what is not one is refused before any call, in one line with status 2.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support.h"

namespace {

struct DemoCase {
    std::string name;
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
};

std::ostream &operator<<(std::ostream &out, const DemoCase &demo)
{
    return out << demo.name;
}

class ProcschedDemo : public testing::TestWithParam<DemoCase> {};

// On this kernel call 377 fails: the selector shows in each line.
std::string refused_by_kernel(const std::string &selector)
{
    return "procsched(" + selector + ") = -1, errno ENOSYS (Function not implemented)\n";
}

const std::string not_an_integer = "\" is not a 32-bit integer (decimal, or 0x hexadecimal)\n";

TEST_P(ProcschedDemo, AsksAboutEachSelectorOrRefusesIt)
{
    const DemoCase &demo = GetParam();
    const ProcessResult result = run_program(path_of("procsched_demo"), demo.args);
    EXPECT_EQ(result.out, demo.out);
    EXPECT_EQ(result.err, demo.err);
    EXPECT_EQ(result.status, demo.status);
}

INSTANTIATE_TEST_SUITE_P(
    Selectors, ProcschedDemo,
    testing::Values(
        DemoCase{"NoneMeansZero", {}, refused_by_kernel("0"), "", 0},
        DemoCase{"DecimalAndNegative",
                 {"5", "-1", "2147483647", "-2147483648"},
                 refused_by_kernel("5") + refused_by_kernel("-1") + refused_by_kernel("2147483647") +
                     refused_by_kernel("-2147483648"),
                 "",
                 0},
        DemoCase{"HexadecimalForTheBits",
                 {"0x10", "0xffffffff", "0X80000000"},
                 refused_by_kernel("16") + refused_by_kernel("-1") + refused_by_kernel("-2147483648"),
                 "",
                 0},
        DemoCase{"Text", {"abc"}, "", "procsched_demo: \"abc" + not_an_integer, 2},
        DemoCase{"PastThirtyTwoBits", {"99999999999"}, "", "procsched_demo: \"99999999999" + not_an_integer, 2},
        DemoCase{"JustPastTheLargest", {"2147483648"}, "", "procsched_demo: \"2147483648" + not_an_integer, 2},
        DemoCase{
            "HexadecimalPastThirtyTwoBits", {"0x100000000"}, "", "procsched_demo: \"0x100000000" + not_an_integer, 2},
        DemoCase{"NumberWithText", {"5x"}, "", "procsched_demo: \"5x" + not_an_integer, 2},
        DemoCase{"Empty", {""}, "", "procsched_demo: \"" + not_an_integer, 2},
        DemoCase{"BlankBefore", {" 5"}, "", "procsched_demo: \" 5" + not_an_integer, 2},
        DemoCase{"BarePrefix", {"0x"}, "", "procsched_demo: \"0x" + not_an_integer, 2},
        // Nothing is asked when any selector is refused, and the refusal
        // stays one line whatever it quotes.
        DemoCase{"RefusedBeforeAnyCall", {"5", "1\n2"}, "", "procsched_demo: \"1?2" + not_an_integer, 2}),
    [](const auto &p) { return p.param.name; });

}  // namespace
