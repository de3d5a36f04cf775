// fold_sum as a process: argument handling, the five report lines byte for
// byte, and the fold staying exact when thread starts or task-record
// allocations fail.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <sstream>

#include "support.h"

namespace {

const std::string &fold_sum()
{
    return path_of("fold_sum");
}

// The leak checker's settings for fold_sum, read by the address sanitizer
// alone; see the suppressions file. Matching its reports against the
// suppressions costs a tenth of a second a run. The runs with faults
// injected (through the fault library's environment) take every path that
// frees a task record, so they alone check for leaks; the others go without.
std::string leak_check(const std::vector<std::string> &fault_environment)
{
    return fault_environment.empty() ? "ASAN_OPTIONS=detect_leaks=0"
                                     : "LSAN_OPTIONS=" + tree_setting("fold_sum_lsan_options");
}

// The total the program must print when it seeded the generator with seed.
int reference_total(unsigned seed, int n)
{
    std::srand(seed);
    unsigned total = 0;
    for (int i = 0; i < n; ++i) {
        total += static_cast<unsigned>(std::rand() % 100);
    }
    return static_cast<int>(total);
}

std::string report(std::size_t argc, const std::string &arg, int n, int total)
{
    std::ostringstream out;
    out << "narg = " << argc << "\narg[1] = " << arg << "\nn = " << n << "\nSum by normal = " << total
        << "\nSum by thread = " << total << "\n";
    return out.str();
}

// Runs fold_sum and checks its whole output against the report for every
// second the run may have seeded with.
void expect_complete_run(const std::vector<std::string> &args, int n, std::vector<std::string> env = {},
                         const std::string &cgroup = "")
{
    env.push_back(leak_check(env));
    const std::time_t before = std::time(nullptr);
    const ProcessResult result = run_program(fold_sum(), args, {"", env}, {cgroup, !cgroup.empty()});
    const std::time_t after = std::time(nullptr);
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(result.err, "");
    bool matched = false;
    for (std::time_t t = before; t <= after && !matched; ++t) {
        matched = result.out == report(args.size() + 1, args[0], n, reference_total(static_cast<unsigned>(t), n));
    }
    EXPECT_TRUE(matched) << "unexpected output:\n" << result.out;
}

struct Accepted {
    std::vector<std::string> args;
    int n;
};

class FoldSumAccepts : public testing::TestWithParam<Accepted> {};

TEST_P(FoldSumAccepts, PrintsFiveLinesWithEqualRightTotals)
{
    expect_complete_run(GetParam().args, GetParam().n);
}

INSTANTIATE_TEST_SUITE_P(Arguments, FoldSumAccepts,
                         testing::Values(Accepted{{"1"}, 1}, Accepted{{"2"}, 2}, Accepted{{"3"}, 3},
                                         Accepted{{"10"}, 10}, Accepted{{"16"}, 16}, Accepted{{"17"}, 17},
                                         Accepted{{"1000"}, 1000}, Accepted{{"12abc"}, 12}, Accepted{{" 7"}, 7},
                                         Accepted{{"\t\n 9"}, 9}, Accepted{{"+5"}, 5}, Accepted{{"005"}, 5},
                                         Accepted{{"4", "extra", "more"}, 4}));

struct Refused {
    std::vector<std::string> args;
    std::string out;
    int status;
};

class FoldSumRefuses : public testing::TestWithParam<Refused> {};

TEST_P(FoldSumRefuses, PrintsOnlyTheErrorLine)
{
    const ProcessResult result = run_program(fold_sum(), GetParam().args, {"", {leak_check({})}});
    EXPECT_EQ(result.out, GetParam().out);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, GetParam().status);
}

const std::string not_positive = "Error: n <= 0 || n is not number\n";
const std::string too_large = "Error: n > 100000005 is too large\n";

INSTANTIATE_TEST_SUITE_P(
    Arguments, FoldSumRefuses,
    testing::Values(Refused{{}, "Error: n is required\n", 21}, Refused{{"0"}, not_positive, 33},
                    Refused{{"-3"}, not_positive, 33}, Refused{{"abc"}, not_positive, 33},
                    Refused{{"0x10"}, not_positive, 33}, Refused{{"+"}, not_positive, 33},
                    Refused{{""}, not_positive, 33}, Refused{{"- 5"}, not_positive, 33},
                    Refused{{"-2147483648"}, not_positive, 33}, Refused{{"-99999999999"}, not_positive, 33},
                    Refused{{"-99999999999999999999999"}, not_positive, 33}, Refused{{"100000006"}, too_large, 34},
                    Refused{{"2147483647"}, too_large, 34}, Refused{{"2147483648"}, too_large, 34},
                    Refused{{"99999999999"}, too_large, 34}, Refused{{"99999999999999999999999"}, too_large, 34}));

// Runs fold_sum n under the fault library with the given faults, checks the
// complete run and that only started workers were joined, each once; returns
// the counters.
std::map<std::string, long> run_with_faults(int n, const std::vector<std::string> &faults)
{
    const ScratchDir scratch;
    const std::string report_file = scratch.file("counts");
    expect_complete_run({std::to_string(n)}, n, fault_environment(report_file, faults));
    auto counts = read_fault_report(report_file);
    EXPECT_EQ(counts.at("join_calls"), counts.at("started"));
    EXPECT_EQ(counts.at("joined"), counts.at("started"));
    return counts;
}

struct StartFailure {
    int n;
    std::string failing_calls;
    // Failures with no worker left to join, so the pair is folded in place.
    long folded_in_main;
};

class FoldSumStartFailure : public testing::TestWithParam<StartFailure> {};

// For n = 17 the levels hold 8, 4, 2, 1 and 1 pairs; with no failure, calls
// 0-7 start level 1, 8-11 level 2, 12-13 level 3, 14 and 15 the last two.
TEST_P(FoldSumStartFailure, FoldsEveryPairOnceAndJoinsOnlyStartedWorkers)
{
    const int n = GetParam().n;
    auto counts = run_with_faults(n, {"FAULT_CREATE=" + GetParam().failing_calls});
    EXPECT_GT(counts.at("failed"), 0) << "no start failure was injected";
    EXPECT_EQ(counts.at("failed_idle"), GetParam().folded_in_main);
    EXPECT_EQ(counts.at("started") + counts.at("failed_idle"), n - 1);
}

INSTANTIATE_TEST_SUITE_P(Injected, FoldSumStartFailure,
                         testing::Values(StartFailure{17, "0", 1},    // first pair of a level, nothing to join
                                         StartFailure{17, "4", 0},    // middle pair: join the four started, retry
                                         StartFailure{17, "7", 0},    // last pair of the first level
                                         StartFailure{17, "8", 1},    // first pair of the second level
                                         StartFailure{17, "15", 1},   // the only pair of the last level
                                         StartFailure{17, "4,5", 1},  // the retry fails too, with nothing left to join
                                         StartFailure{17, "1,3,5,7,9", 0},
                                         StartFailure{17, "all", 16},  // no thread at all: every pair folded in place
                                         StartFailure{1000, "all", 999}, StartFailure{1000, "250,499,500,750", 1}));

struct RecordFailure {
    int n;
    std::string failing_records;
    long failures;
};

class FoldSumRecordFailure : public testing::TestWithParam<RecordFailure> {};

// A pair whose task record cannot be allocated gets no worker: the main
// thread folds it, after joining the workers already running. Records are
// allocated in pair order, so for n = 17 records 0-7 belong to level 1 and
// 8-11 to level 2, as the thread starts do.
TEST_P(FoldSumRecordFailure, FoldsThePairInPlaceAndJoinsOnlyStartedWorkers)
{
    const int n = GetParam().n;
    auto counts = run_with_faults(n, {"FAULT_RECORD_BYTES=8", "FAULT_RECORD=" + GetParam().failing_records});
    EXPECT_EQ(counts.at("records"), n - 1) << "one record per pair, and no other allocation of a record's size";
    EXPECT_EQ(counts.at("records_failed"), GetParam().failures);
    EXPECT_EQ(counts.at("failed"), 0);
    EXPECT_EQ(counts.at("started") + counts.at("records_failed"), n - 1);
}

INSTANTIATE_TEST_SUITE_P(Injected, FoldSumRecordFailure,
                         testing::Values(RecordFailure{17, "0", 1},       // first pair of level 1
                                         RecordFailure{17, "4", 1},       // middle pair, four workers running
                                         RecordFailure{17, "8", 1},       // first pair of level 2
                                         RecordFailure{17, "3,4,13", 3},  // neighbours, and a later level
                                         RecordFailure{17, "all", 16},    // no record at all
                                         RecordFailure{1000, "all", 999}));

// At a real limit: a cgroup whose pids controller lets fold_sum have only
// so many tasks, so that the kernel itself refuses pthread_create (EAGAIN),
// not a fault library. fold_sum joins the workers it has running and starts
// again; its totals stay exact. It holds its processor (see Confinement), so
// that its workers cannot finish as fast as it starts them and the limit is
// met on every run.
struct Limited {
    int n;
    int most_tasks;
};

class FoldSumRealLimit : public testing::TestWithParam<Limited> {};

TEST_P(FoldSumRealLimit, FoldsPastTheLimitToEqualTotals)
{
    const PidsCgroup cgroup(GetParam().most_tasks);
    if (const std::string why_not = cgroup.why_unusable(); !why_not.empty()) {
        GTEST_SKIP() << why_not;
    }
    expect_complete_run({std::to_string(GetParam().n)}, GetParam().n, {}, cgroup.path());
    EXPECT_GT(cgroup.refusals(), 0) << "the kernel never refused a task: the limit was not reached";
}

INSTANTIATE_TEST_SUITE_P(PidsMax, FoldSumRealLimit,
                         testing::Values(Limited{1000, 2}, Limited{1000, 20}, Limited{5000, 2}, Limited{5000, 20}),
                         [](const auto &p) {
                             return "n" + std::to_string(p.param.n) + "_max" + std::to_string(p.param.most_tasks);
                         });

}  // namespace
