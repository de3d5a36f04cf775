// mutex_total and spin_total as processes, one table over both: complete
// runs, and the failure paths with thread starts and lock set-up made to fail.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support.h"

namespace {

struct LockProgram {
    std::string name;
    std::string init_fault;   // the setting that makes the lock's set-up fail
    std::string init_failed;  // what the program writes then
};

std::ostream &operator<<(std::ostream &out, const LockProgram &program)
{
    return out << program.name;
}

const std::string complete_run = "Final, Sum is:499500\nSum must be:499500\n";

// The thread counters of a run's fault report, in a fixed order: calls,
// started, failed, join_calls, joined.
std::vector<long> thread_counts(const std::string &report)
{
    auto counts = read_fault_report(report);
    return {counts.at("calls"), counts.at("started"), counts.at("failed"), counts.at("join_calls"),
            counts.at("joined")};
}

class LockTotal : public testing::TestWithParam<LockProgram> {
protected:
    ScratchDir scratch;
    std::string report = scratch.file("counts");

    const std::string &program() const { return path_of(GetParam().name); }

    ProcessResult run_with_faults(const std::vector<std::string> &faults)
    {
        return run_program(program(), {}, {"", fault_environment(report, faults)});
    }
};

// One complete run. Repeating it cannot show a missing lock: each worker's
// single addition is over long before the next thread has started, so the
// unguarded additions never overlap in time. The thread sanitizer pass shows
// one all the same, in this very run, since it sees every pair of additions
// that no lock orders, whenever they happen.
TEST_P(LockTotal, CompleteRunPrintsBothTotals)
{
    const ProcessResult result = run_program(program(), {});
    EXPECT_EQ(result.out, complete_run);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
}

TEST_P(LockTotal, IgnoresArgumentsAndInput)
{
    const ProcessResult result = run_program(program(), {"7", "--help", "x"}, {"1 2 3\n", {}});
    EXPECT_EQ(result.out, complete_run);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
}

TEST_P(LockTotal, StartsAndJoinsExactlyOneThousandWorkers)
{
    const ProcessResult result = run_with_faults({});
    EXPECT_EQ(result.out, complete_run);
    // calls, started, failed, join_calls, joined
    EXPECT_EQ(thread_counts(report), (std::vector<long>{1000, 1000, 0, 1000, 1000}));
}

TEST_P(LockTotal, FailedLockSetUpStartsNoWorker)
{
    const ProcessResult result = run_with_faults({GetParam().init_fault + "=1"});
    EXPECT_EQ(result.out, GetParam().init_failed);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(thread_counts(report), (std::vector<long>{0, 0, 0, 0, 0}));
}

const LockProgram lock_programs[] = {{"mutex_total", "FAULT_MUTEX_INIT", "\n mutex init failed\n"},
                                     {"spin_total", "FAULT_SPIN_INIT", "\n spin lock init failed\n"}};

INSTANTIATE_TEST_SUITE_P(Programs, LockTotal, testing::ValuesIn(lock_programs),
                         [](const auto &p) { return std::string(p.param.name); });

// A thread start that fails: which start, and the error pthread_create gives.
struct FailedStart {
    int index;
    std::string error;
};

class LockTotalFailedStart : public testing::TestWithParam<std::tuple<LockProgram, FailedStart>> {
protected:
    ScratchDir scratch;
    std::string report = scratch.file("counts");
};

TEST_P(LockTotalFailedStart, PrintsOnlyTheErrorAndExits255)
{
    const auto &[program, start] = GetParam();
    // The started workers are left unjoined on purpose: the process ends at
    // once. The thread sanitizer would call that a leak.
    const ProcessResult result = run_program(
        path_of(program.name), {},
        {"", fault_environment(report, {"FAULT_CREATE=" + std::to_string(start.index),
                                        "FAULT_CREATE_ERRNO=" + start.error, "TSAN_OPTIONS=report_thread_leaks=0"})});
    EXPECT_EQ(result.out, "Error:unable to create thread," + start.error + "\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 255);
    // No start is tried after the failed one, and nothing is joined.
    EXPECT_EQ(thread_counts(report), (std::vector<long>{start.index + 1, start.index, 1, 0, 0}));
}

INSTANTIATE_TEST_SUITE_P(Starts, LockTotalFailedStart,
                         testing::Combine(testing::ValuesIn(lock_programs),
                                          testing::Values(FailedStart{0, "11"}, FailedStart{500, "11"},
                                                          FailedStart{999, "11"}, FailedStart{3, "1"})),
                         [](const auto &p) {
                             return std::get<0>(p.param).name + "_start" + std::to_string(std::get<1>(p.param).index) +
                                    "_error" + std::get<1>(p.param).error;
                         });

// At a real limit: a cgroup whose pids controller lets the program have 20
// tasks, so that the kernel itself refuses a thread start with EAGAIN. The
// program holds its processor (see Confinement): the workers it starts wait
// while it goes on starting more, so the limit is met on every run rather
// than only when the scheduler happens to keep 20 alive at once.
class LockTotalRealLimit : public testing::TestWithParam<LockProgram> {};

TEST_P(LockTotalRealLimit, StartRefusedByTheKernelEndsWith255)
{
    const PidsCgroup cgroup(20);
    if (const std::string why_not = cgroup.why_unusable(); !why_not.empty()) {
        GTEST_SKIP() << why_not;
    }
    const ProcessResult result = run_program(path_of(GetParam().name), {}, {}, {cgroup.path(), true});
    EXPECT_EQ(result.out, "Error:unable to create thread,11\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 255);
    EXPECT_GT(cgroup.refusals(), 0) << "the kernel never refused a task";
}

INSTANTIATE_TEST_SUITE_P(Programs, LockTotalRealLimit,
                         testing::Values(LockProgram{"mutex_total", "", ""}, LockProgram{"spin_total", "", ""}),
                         [](const auto &p) { return std::string(p.param.name); });

}  // namespace
