// The thread tracer (trace/thread_tracer.cpp) preloaded into the summing
// programs as tools/trace preloads it: what they print and their exit status
// stay their own; its record holds every start, join and run, each run inside
// the life its create and join give the thread, with its time on a processor
// no longer than the run, and each lock's wait and hold inside the run, the
// wait saying whether the lock was found held; and trace_view.py names
// fold_sum's workers by level and pair, also when starts fail and are retried
// or given up, and carries the processor time and the lock's state into the
// JSON. A program that forks leaves its child's record beside its own.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <utility>

#include "support.h"

namespace {

struct TracedEvent {
    std::string kind;
    long tid = 0;
    long long start = 0;
    long long end = 0;
    int number = 0;
    int result = 0;
    std::string object;
    long long cpu = 0;
    int contended = 0;
};

struct TraceRecord {
    long pid = 0;
    long ppid = 0;
    long long origin = 0;
    long events = -1;
    long dropped = -1;
    long incomplete = -1;
    std::vector<TracedEvent> list;
};

// The records in a file as the tracer writes them, one for each process
// that ended, each a header and its events; a line of any other shape is an
// error.
std::vector<TraceRecord> read_trace_records(const std::string &path)
{
    std::ifstream in(path);
    if (!in) {
        throw std::runtime_error("no record at " + path);
    }
    const std::regex header_shape(
        R"(thread-trace 2 pid (\d+) ppid (\d+) origin (\d+) events (\d+) dropped (\d+) incomplete (\d+))");
    const std::regex event_shape(R"((create|join|run|wait_mutex|hold_mutex|wait_spin|hold_spin) (\d+) (\d+) (\d+) )"
                                 R"((-?\d+) (-?\d+) ([0-9a-f]+) (\d+) ([01]))");
    std::vector<TraceRecord> records;
    std::smatch m;
    for (std::string line; std::getline(in, line);) {
        if (std::regex_match(line, m, header_shape)) {
            records.push_back({std::stol(m[1]),
                               std::stol(m[2]),
                               std::stoll(m[3]),
                               std::stol(m[4]),
                               std::stol(m[5]),
                               std::stol(m[6]),
                               {}});
        } else if (!records.empty() && std::regex_match(line, m, event_shape)) {
            records.back().list.push_back({m[1], std::stol(m[2]), std::stoll(m[3]), std::stoll(m[4]), std::stoi(m[5]),
                                           std::stoi(m[6]), m[7], std::stoll(m[8]), std::stoi(m[9])});
        } else {
            throw std::runtime_error("malformed line: " + line);
        }
    }
    return records;
}

// The record of a program that starts no other process: the file's only one.
TraceRecord read_trace_record(const std::string &path)
{
    std::vector<TraceRecord> records = read_trace_records(path);
    if (records.size() != 1) {
        throw std::runtime_error(path + " holds " + std::to_string(records.size()) + " records, not one");
    }
    return records.front();
}

std::vector<TracedEvent> of_kind(const TraceRecord &record, const std::string &kind)
{
    std::vector<TracedEvent> found;
    std::copy_if(record.list.begin(), record.list.end(), std::back_inserter(found),
                 [&kind](const TracedEvent &e) { return e.kind == kind; });
    return found;
}

// The environment that preloads the tracer, with the fault library behind it
// when faults are asked for.
std::vector<std::string> tracing(const std::string &record_path, const ScratchDir &scratch,
                                 const std::vector<std::string> &faults = {})
{
    std::vector<std::string> env{"THREAD_TRACE_FILE=" + record_path};
    std::string preload = path_of("thread_tracer");
    if (!faults.empty()) {
        for (const std::string &setting : fault_environment(scratch.file("counts"), faults)) {
            if (setting.rfind("LD_PRELOAD=", 0) == 0) {
                preload += " " + setting.substr(11);
            } else {
                env.push_back(setting);
            }
        }
    }
    env.push_back("LD_PRELOAD=" + preload);
    return env;
}

// Every event whole and in order: a run for each successful create, on a
// thread of its own, inside the span from that create's call to the end of
// the join of what it made, on a processor for no longer than it lasted;
// each join of a thread that was made. Only runs have a processor time, only
// waits a lock's state. A run's processor time may be 0: in a virtual
// machine the kernel subtracts from a thread's clock the time its host
// reports taking, and that can take in the few microseconds a short run
// itself ran.
void expect_consistent_threads(const TraceRecord &record, int started, int failed)
{
    EXPECT_EQ(record.events, static_cast<long>(record.list.size()));
    EXPECT_EQ(record.dropped, 0);
    EXPECT_EQ(record.incomplete, 0);
    const auto creates = of_kind(record, "create");
    const auto joins = of_kind(record, "join");
    const auto runs = of_kind(record, "run");
    ASSERT_EQ(static_cast<int>(creates.size()), started + failed);
    ASSERT_EQ(static_cast<int>(runs.size()), started);
    ASSERT_EQ(static_cast<int>(joins.size()), started);

    for (const TracedEvent &e : record.list) {
        if (e.kind != "run") {
            EXPECT_EQ(e.cpu, 0) << e.kind << " of " << e.number;
        }
        if (e.kind.rfind("wait_", 0) != 0) {
            EXPECT_EQ(e.contended, 0) << e.kind << " of " << e.number;
        }
    }
    std::map<int, TracedEvent> run_of;
    for (const TracedEvent &run : runs) {
        EXPECT_NE(run.tid, record.pid) << "a worker ran on the main thread";
        EXPECT_LE(run.start, run.end);
        EXPECT_LE(run.cpu, run.end - run.start) << "run " << run.number;
        EXPECT_TRUE(run_of.emplace(run.number, run).second) << "two runs for create " << run.number;
    }
    // A handle is given out again once joined: the k-th join of a handle
    // ends the thread of its k-th successful create.
    std::map<std::string, std::vector<TracedEvent>> joins_of;
    for (const TracedEvent &join : joins) {
        EXPECT_EQ(join.tid, record.pid);
        EXPECT_EQ(join.result, 0);
        joins_of[join.object].push_back(join);
    }
    std::map<std::string, std::size_t> joined;
    std::set<int> numbers;
    for (const TracedEvent &create : creates) {
        EXPECT_EQ(create.tid, record.pid);
        EXPECT_TRUE(numbers.insert(create.number).second);
        if (create.result != 0) {
            EXPECT_EQ(run_of.count(create.number), 0U) << "a failed create ran a worker";
            continue;
        }
        ASSERT_EQ(run_of.count(create.number), 1U) << "create " << create.number << " ran no worker";
        const TracedEvent &run = run_of[create.number];
        std::size_t &k = joined[create.object];
        ASSERT_LT(k, joins_of[create.object].size()) << "create " << create.number << " never joined";
        const TracedEvent &join = joins_of[create.object][k++];
        EXPECT_LE(create.start, run.start) << "create " << create.number;
        EXPECT_LE(run.end, join.end) << "create " << create.number;
    }
    EXPECT_EQ(*numbers.begin(), 0);
    EXPECT_EQ(*numbers.rbegin(), started + failed - 1);
}

struct FoldTrace {
    int n;
    std::string failing_calls;  // create calls the fault library fails, or none
    int failed;                 // the failed creates: EAGAIN instants in the timeline
    // The pairs that get no worker: folded by the main thread, as
    // {level, pair} from 1 and 0.
    std::set<std::pair<int, int>> folded_in_main;
};

class ThreadTracerFold : public testing::TestWithParam<FoldTrace> {};

TEST_P(ThreadTracerFold, PrintsAsUntracedAndTagsEveryWorkerByLevelAndPair)
{
    const FoldTrace &c = GetParam();
    const ScratchDir scratch;
    const std::string record_path = scratch.file("events");
    std::vector<std::string> faults;
    if (!c.failing_calls.empty()) {
        faults.push_back("FAULT_CREATE=" + c.failing_calls);
    }
    const std::string n = std::to_string(c.n);
    const ProcessResult result = run_program(path_of("fold_sum"), {n}, {"", tracing(record_path, scratch, faults)});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    const std::regex report("narg = 2\narg\\[1\\] = " + n + "\nn = " + n +
                            "\nSum by normal = (\\d+)\nSum by thread = (\\d+)\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(result.out, m, report)) << result.out;
    EXPECT_EQ(m[1], m[2]);

    std::set<std::pair<int, int>> expected;
    for (int live = c.n, level = 1; live > 1; live = (live + 1) / 2, ++level) {
        for (int pair = 0; pair < live / 2; ++pair) {
            if (c.folded_in_main.count({level, pair}) == 0) {
                expected.insert({level, pair});
            }
        }
    }
    const int started = static_cast<int>(expected.size());
    expect_consistent_threads(read_trace_record(record_path), started, c.failed);

    const std::string json = scratch.file("fold_sum.trace.json");
    const ProcessResult view = run_program(
        path_of("python3"), {tree_setting("trace_view"), "--raw", record_path, "--json", json, "fold_sum", n});
    ASSERT_EQ(view.status, 0) << view.err;
    // The JSON holds one event a line; a worker's line carries its name, its
    // tags and its time on a processor, no more than its run lasted.
    std::ifstream in(json);
    const std::regex worker_line(
        R"re(.*"name":"level (\d+) pair (\d+)".*"dur":([0-9.]+),"args":\{"level":(\d+),"pair":(\d+),"cpu_us":([0-9.]+)[,}].*)re");
    std::multiset<std::pair<int, int>> tagged;
    int instants = 0;
    bool has_events = false;
    for (std::string line; std::getline(in, line);) {
        has_events = has_events || line.find("\"traceEvents\": [") != std::string::npos;
        if (std::regex_match(line, m, worker_line)) {
            EXPECT_EQ(m[1], m[4]);
            EXPECT_EQ(m[2], m[5]);
            EXPECT_LE(std::stod(m[6]), std::stod(m[3])) << line;
            tagged.insert({std::stoi(m[4]), std::stoi(m[5])});
        }
        instants += line.find(R"("name":"EAGAIN","ph":"i")") != std::string::npos ? 1 : 0;
    }
    EXPECT_TRUE(has_events);
    const std::multiset<std::pair<int, int>> each_once(expected.begin(), expected.end());
    EXPECT_EQ(tagged, each_once);
    EXPECT_EQ(instants, c.failed);
}

// For n = 17 the levels hold 8, 4, 2, 1 and 1 pairs; calls 0-7 start level
// 1 when none fails.
INSTANTIATE_TEST_SUITE_P(Runs, ThreadTracerFold,
                         testing::Values(FoldTrace{16, "", 0, {}},
                                         // joins the four running, then starts pair 4 again
                                         FoldTrace{17, "4", 1, {}},
                                         // nothing running to join: the main thread folds pair 0
                                         FoldTrace{17, "0", 1, {{1, 0}}}));

struct LockTrace {
    std::string name;
    std::string program;
    std::string lock;  // the kinds' suffix: mutex or spin
    // Whether every try of the lock is to find it held (the fault library
    // answers EBUSY in its place); otherwise the lock is as the run finds it.
    bool all_found_held;
};

class ThreadTracerLocks : public testing::TestWithParam<LockTrace> {};

TEST_P(ThreadTracerLocks, PrintsAsUntracedAndNestsEachWaitAndHoldInItsRun)
{
    const LockTrace &c = GetParam();
    const ScratchDir scratch;
    const std::string record_path = scratch.file("events");
    std::vector<std::string> faults;
    if (c.all_found_held) {
        faults.emplace_back("FAULT_LOCK_BUSY=all");
    }
    const ProcessResult result = run_program(path_of(c.program), {}, {"", tracing(record_path, scratch, faults)});
    EXPECT_EQ(result.out, "Final, Sum is:499500\nSum must be:499500\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    if (c.all_found_held) {
        // Each worker tried the lock once, was told it was held, and took it
        // with the program's own call.
        const auto report = read_fault_report(scratch.file("counts"));
        EXPECT_EQ(report.at("lock_tries"), 1000);
        EXPECT_EQ(report.at("lock_busy"), 1000);
    }

    const TraceRecord record = read_trace_record(record_path);
    expect_consistent_threads(record, 1000, 0);
    std::map<int, TracedEvent> run_of;
    int measured = 0;
    for (const TracedEvent &run : of_kind(record, "run")) {
        run_of[run.number] = run;
        measured += run.cpu > 0 ? 1 : 0;
    }
    // Its processor time is measured, not left out: a run shows none only
    // where its host's time, subtracted, took in the whole of it.
    EXPECT_GT(measured, 900);
    const auto waits = of_kind(record, "wait_" + c.lock);
    const auto holds = of_kind(record, "hold_" + c.lock);
    ASSERT_EQ(waits.size(), 1000U);
    ASSERT_EQ(holds.size(), 1000U);
    // Recorded together at the release, the wait and then the hold; other
    // workers' events may come between.
    std::map<int, TracedEvent> wait_of;
    std::map<int, TracedEvent> hold_of;
    for (const TracedEvent &wait : waits) {
        EXPECT_TRUE(wait_of.emplace(wait.number, wait).second) << "two waits in worker " << wait.number;
        // Free or held, as the run met the lock; held whenever the try said so.
        if (c.all_found_held) {
            EXPECT_EQ(wait.contended, 1) << "worker " << wait.number;
        }
    }
    for (const TracedEvent &hold : holds) {
        EXPECT_TRUE(hold_of.emplace(hold.number, hold).second) << "two holds in worker " << hold.number;
    }
    ASSERT_EQ(wait_of.size(), 1000U);
    for (const auto &[number, run] : run_of) {
        SCOPED_TRACE("worker " + std::to_string(number));
        ASSERT_EQ(wait_of.count(number), 1U);
        ASSERT_EQ(hold_of.count(number), 1U);
        const TracedEvent &wait = wait_of[number];
        const TracedEvent &hold = hold_of[number];
        EXPECT_EQ(wait.tid, run.tid);
        EXPECT_EQ(hold.tid, run.tid);
        EXPECT_LE(run.start, wait.start);
        EXPECT_LE(wait.start, wait.end);
        EXPECT_EQ(wait.end, hold.start);
        EXPECT_LE(hold.start, hold.end);
        EXPECT_LE(hold.end, run.end);
    }
    EXPECT_EQ(of_kind(record, c.lock == "mutex" ? "wait_spin" : "wait_mutex").size(), 0U);
}

INSTANTIATE_TEST_SUITE_P(Programs, ThreadTracerLocks,
                         testing::Values(LockTrace{"mutex_total", "mutex_total", "mutex", false},
                                         LockTrace{"spin_total", "spin_total", "spin", false},
                                         LockTrace{"mutex_total_found_held", "mutex_total", "mutex", true},
                                         LockTrace{"spin_total_found_held", "spin_total", "spin", true}),
                         [](const auto &p) { return p.param.name; });

// Lines of a file that match a pattern whole.
int matching_lines(const std::string &path, const std::regex &pattern)
{
    std::ifstream in(path);
    int count = 0;
    for (std::string line; std::getline(in, line);) {
        count += std::regex_match(line, pattern) ? 1 : 0;
    }
    return count;
}

// Worker 0 works 2 ms of its own processor time, then takes a mutex and a
// spin lock nobody else uses; worker 1 asks for a mutex the main thread holds
// and sleeps until the main thread lets it go, which it does only once it has
// started and joined worker 2 (tests/trace/trace_fixture.cpp). The record
// tells the two kinds of wait apart, time asleep from time on a processor,
// and holds the time on a processor whole.
TEST(ThreadTracer, TellsALockFoundHeldFromAFreeOneAndSleepFromWork)
{
    const ScratchDir scratch;
    const std::string record_path = scratch.file("events");
    const ProcessResult result = run_program(path_of("trace_fixture"), {"locks"}, {"", tracing(record_path, scratch)});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "worker 1 waited\n");
    const TraceRecord record = read_trace_record(record_path);
    expect_consistent_threads(record, 3, 0);

    std::map<std::pair<int, std::string>, int> contended;
    for (const TracedEvent &e : record.list) {
        if (e.kind.rfind("wait_", 0) == 0) {
            EXPECT_TRUE(contended.emplace(std::make_pair(e.number, e.kind), e.contended).second);
        }
    }
    const std::map<std::pair<int, std::string>, int> expected{
        {{0, "wait_mutex"}, 0}, {{0, "wait_spin"}, 0}, {{1, "wait_mutex"}, 1}};
    EXPECT_EQ(contended, expected);
    // Worker 1 was off the processor for at least worker 2's life, from its
    // create call to the end of its join.
    std::map<int, TracedEvent> run_of;
    for (const TracedEvent &run : of_kind(record, "run")) {
        run_of[run.number] = run;
    }
    const auto creates = of_kind(record, "create");
    const auto second =
        std::find_if(creates.begin(), creates.end(), [](const TracedEvent &e) { return e.number == 2; });
    ASSERT_NE(second, creates.end());
    const auto joins = of_kind(record, "join");
    const auto joined = std::find_if(joins.begin(), joins.end(), [&second](const TracedEvent &e) {
        return e.object == second->object && e.start >= second->end;
    });
    ASSERT_NE(joined, joins.end());
    // Worker 0's processor time is there whole, in nanoseconds.
    ASSERT_EQ(run_of.count(0), 1U);
    EXPECT_GE(run_of[0].cpu, 2000000);
    ASSERT_EQ(run_of.count(1), 1U);
    const TracedEvent &waiter = run_of[1];
    EXPECT_GE(waiter.end - waiter.start - waiter.cpu, joined->end - second->start);

    const std::string json = scratch.file("trace_fixture.trace.json");
    const ProcessResult view = run_program(
        path_of("python3"), {tree_setting("trace_view"), "--raw", record_path, "--json", json, "trace_fixture"});
    ASSERT_EQ(view.status, 0) << view.err;
    EXPECT_EQ(matching_lines(json, std::regex(R"(.*"name":"wait for mutex".*"args":\{"contended":true\}.*)")), 1);
    EXPECT_EQ(matching_lines(json, std::regex(R"(.*"name":"wait for mutex".*"args":\{"contended":false\}.*)")), 1);
    EXPECT_EQ(matching_lines(json, std::regex(R"(.*"name":"wait for spin lock".*"args":\{"contended":false\}.*)")), 1);
    EXPECT_EQ(matching_lines(json, std::regex(R"(.*"name":"worker \d".*"cpu_us":[0-9.]+[,}].*)")), 3);
}

// The first event of a kind with a create number, which must be there.
TracedEvent first_of(const TraceRecord &record, const std::string &kind, int number)
{
    const auto found = std::find_if(record.list.begin(), record.list.end(),
                                    [&](const TracedEvent &e) { return e.kind == kind && e.number == number; });
    if (found != record.list.end()) {
        return *found;
    }
    throw std::runtime_error("no " + kind + " of create " + std::to_string(number) + " in process " +
                             std::to_string(record.pid));
}

// A program that forks leaves two records, its own and its child's, each
// with the events of its own process alone, on its own threads, its creates
// numbered from 0, on one time scale; trace_view.py shows both processes.
TEST(ThreadTracer, KeepsTheRecordsOfAProgramAndOfItsForkedChild)
{
    const ScratchDir scratch;
    const std::string record_path = scratch.file("events");
    const ProcessResult result = run_program(path_of("trace_fixture"), {"fork"}, {"", tracing(record_path, scratch)});
    ASSERT_EQ(result.status, 0) << result.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(result.out, m, std::regex("parent (\\d+) child (\\d+)\n"))) << result.out;
    const long parent_pid = std::stol(m[1]);
    const long child_pid = std::stol(m[2]);

    const std::vector<TraceRecord> records = read_trace_records(record_path);
    ASSERT_EQ(records.size(), 2U);
    const auto parent =
        std::find_if(records.begin(), records.end(), [&](const auto &r) { return r.pid == parent_pid; });
    const auto child = std::find_if(records.begin(), records.end(), [&](const auto &r) { return r.pid == child_pid; });
    ASSERT_NE(parent, records.end());
    ASSERT_NE(child, records.end());
    {
        SCOPED_TRACE("parent");
        expect_consistent_threads(*parent, 2, 0);
    }
    {
        SCOPED_TRACE("child");
        expect_consistent_threads(*child, 1, 0);
    }
    EXPECT_EQ(child->ppid, parent_pid);
    EXPECT_NE(parent->ppid, child_pid);
    // One time scale: the child's worker comes after the parent's first and
    // before its second, which waited for the child.
    EXPECT_EQ(child->origin, parent->origin);
    EXPECT_GT(first_of(*child, "create", 0).start, first_of(*parent, "run", 0).end);
    EXPECT_LT(first_of(*child, "run", 0).end, first_of(*parent, "create", 1).start);

    const std::string json = scratch.file("trace_fixture.trace.json");
    const ProcessResult view = run_program(path_of("python3"), {tree_setting("trace_view"), "--raw", record_path,
                                                                "--json", json, "trace_fixture", "fork"});
    ASSERT_EQ(view.status, 0) << view.err;
    for (const long pid : {parent_pid, child_pid}) {
        const std::string of_pid = "\"pid\":" + std::to_string(pid) + ",";
        EXPECT_EQ(matching_lines(json, std::regex(R"(.*"name":"process_name".*)" + of_pid + ".*")), 1) << pid;
        EXPECT_EQ(matching_lines(json, std::regex(R"(.*"name":"worker \d".*)" + of_pid + ".*")),
                  pid == parent_pid ? 2 : 1)
            << pid;
    }
}

struct TracedFailure {
    std::string name;
    std::string program;
    std::vector<std::string> args;
    std::vector<std::string> faults;  // for the fault library, or none
    int status;
    std::string says;  // tools/trace's one line, after "tools/trace: "
};

class ThreadTracerNothingToDraw : public testing::TestWithParam<TracedFailure> {};

// A program that fails, or that starts no worker, leaves nothing to draw:
// tools/trace says so in one line, draws nothing and exits with the
// program's status (trace/run_traced.sh, the half of tools/trace that runs
// the program built).
TEST_P(ThreadTracerNothingToDraw, SaysSoInOneLineAndKeepsTheStatus)
{
    const TracedFailure &c = GetParam();
    const ScratchDir scratch;
    const std::string out = scratch.file("out");
    std::vector<std::string> env;
    if (!c.faults.empty()) {
        env = fault_environment(scratch.file("counts"), c.faults);
    }
    std::vector<std::string> args{"--tracer", path_of("thread_tracer"), "--out",           out,
                                  "--python", path_of("python3"),       path_of(c.program)};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProcessResult result = run_program(tree_setting("run_traced"), args, {"", env});
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.err, "tools/trace: " + c.says + "\n");
    std::vector<std::string> left;
    const std::filesystem::directory_iterator entries(out);
    std::transform(begin(entries), end(entries), std::back_inserter(left),
                   [](const auto &entry) { return entry.path().filename().string(); });
    EXPECT_EQ(left, std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Runs, ThreadTracerNothingToDraw,
    testing::Values(
        TracedFailure{"not_a_number", "fold_sum", {"abc"}, {}, 33, "fold_sum abc exited with status 33; nothing drawn"},
        TracedFailure{
            "too_large", "fold_sum", {"200000000"}, {}, 34, "fold_sum 200000000 exited with status 34; nothing drawn"},
        TracedFailure{"no_worker", "fold_sum", {"1"}, {}, 0, "fold_sum 1 started no worker; nothing drawn"},
        // Ends at a failed start with workers running.
        TracedFailure{"failed_start",
                      "mutex_total",
                      {},
                      {"FAULT_CREATE=500"},
                      255,
                      "mutex_total exited with status 255; nothing drawn"}),
    [](const auto &p) { return p.param.name; });

TEST(ThreadTracer, RefusedArgumentKeepsItsLineAndStatus)
{
    const ScratchDir scratch;
    const std::string record_path = scratch.file("events");
    const ProcessResult result = run_program(path_of("fold_sum"), {"0"}, {"", tracing(record_path, scratch)});
    EXPECT_EQ(result.out, "Error: n <= 0 || n is not number\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 33);
    const TraceRecord record = read_trace_record(record_path);
    EXPECT_EQ(record.events, 0);
    EXPECT_TRUE(record.list.empty());
}

}  // namespace
