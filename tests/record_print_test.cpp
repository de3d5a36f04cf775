// record_print as a process: always the same two lines, whatever it is given.

#include <gtest/gtest.h>

#include "support.h"

namespace {

struct Given {
    std::vector<std::string> args;
    std::string input;
};

class RecordPrint : public testing::TestWithParam<Given> {};

TEST_P(RecordPrint, PrintsNumberThenText)
{
    const ProcessResult result = run_program(path_of("record_print"), GetParam().args, {GetParam().input, {}});
    EXPECT_EQ(result.out, "5\nhello\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
}

INSTANTIATE_TEST_SUITE_P(Inputs, RecordPrint,
                         testing::Values(Given{{}, ""}, Given{{"1", "two", "--three"}, ""}, Given{{}, "42\nworld\n"}));

}  // namespace
