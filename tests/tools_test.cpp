// The commands in tools/ as a user meets them before anything is built: each
// answers -h and --help with its usage on standard output, and refuses
// arguments it does not take with a line naming the word and its usage on
// standard error, before it installs or builds anything;
// tools/install-missing, where apt-get fails, names the packages in one line
// and keeps apt's own output out of the way, and waits, saying so once, while
// another process holds Debian's package lock; tools/test runs every tree and
// says how each went.
// The commands run from the source tree with cmake, ctest, apt-get and
// clang++ on the PATH replaced by stand-ins that write down that they were
// called, so that nothing is built or installed whatever the command does.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <tuple>

#include "support.h"

namespace {

// An executable shell script at path.
void write_stand_in(const std::string &path, const std::string &body)
{
    std::ofstream(path) << "#!/bin/sh\n" << body;
    if (chmod(path.c_str(), 0755) != 0) {
        throw std::runtime_error("cannot make " + path + " executable");
    }
}

std::string file_text(const std::string &path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A folder of stand-ins to put first on the PATH, each writing its name and
// arguments to calls and failing.
std::string stand_in_folder(const ScratchDir &scratch, const std::vector<std::string> &names)
{
    const std::string folder = scratch.file("bin");
    if (mkdir(folder.c_str(), 0755) != 0) {
        throw std::runtime_error("cannot make " + folder);
    }
    for (const std::string &name : names) {
        write_stand_in(folder + "/" + name, "echo \"" + name + " $*\" >>'" + scratch.file("calls") + "'\nexit 1\n");
    }
    return folder;
}

std::string path_after(const std::string &folder)
{
    const char *path = std::getenv("PATH");
    return "PATH=" + folder + ":" + (path != nullptr ? path : "/usr/bin:/bin");
}

// The stand-ins of what builds, tests and installs.
const std::vector<std::string> builders = {"cmake", "ctest", "apt-get", "clang++", "make"};

// Each command's synopsis: a line of its help, and the last line it says
// when it refuses its arguments.
const std::map<std::string, std::string> usage_of = {
    {"bench", "usage: tools/bench [--quick | --redraw] [--out DIR]"},
    {"coverage", "usage: tools/coverage [--out DIR]"},
    {"demo", "usage: tools/demo (no arguments)"},
    {"fuzz", "usage: tools/fuzz [--seconds S]"},
    {"install-missing", "usage: tools/install-missing [PACKAGE...]"},
    {"repeat", "usage: tools/repeat [--times N] [--busy K] [--preset P] FILTER"},
    {"test", "usage: tools/test (no arguments: it runs the whole suite)"},
    {"trace", "usage: tools/trace [--out DIR] fold_sum|mutex_total|spin_total [ARGS...]"},
};

class ToolsHelp : public testing::TestWithParam<std::tuple<std::string, std::string>> {};

TEST_P(ToolsHelp, UsageOnStandardOutputBeforeInstallingOrBuilding)
{
    const auto &[command, flag] = GetParam();
    const ScratchDir scratch;
    const std::string bin = stand_in_folder(scratch, builders);
    const ProcessResult result = run_program(tree_setting("tools") + "/" + command, {flag}, {"", {path_after(bin)}});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find(usage_of.at(command) + "\n"), std::string::npos) << result.out;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(file_text(scratch.file("calls")), "");
}

INSTANTIATE_TEST_SUITE_P(Commands, ToolsHelp,
                         testing::Combine(testing::Values("bench", "coverage", "demo", "fuzz", "install-missing",
                                                          "repeat", "test", "trace"),
                                          testing::Values("--help", "-h")),
                         [](const auto &p) {
                             std::string name = std::get<0>(p.param);
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name + (std::get<1>(p.param) == "-h" ? "_short" : "_long");
                         });

struct BadArguments {
    std::string name;
    std::string tool;
    std::vector<std::string> args;
    std::string said;  // the line before the usage, after "tools/TOOL: "
};

std::ostream &operator<<(std::ostream &out, const BadArguments &bad)
{
    return out << bad.name;
}

class ToolsRefuse : public testing::TestWithParam<BadArguments> {};

TEST_P(ToolsRefuse, BadArgumentsBeforeInstallingOrBuilding)
{
    const BadArguments &c = GetParam();
    const ScratchDir scratch;
    const std::string bin = stand_in_folder(scratch, builders);
    const ProcessResult result = run_program(tree_setting("tools") + "/" + c.tool, c.args, {"", {path_after(bin)}});
    EXPECT_EQ(result.status, 2) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "tools/" + c.tool + ": " + c.said + "\n" + usage_of.at(c.tool) + "\n");
    EXPECT_EQ(file_text(scratch.file("calls")), "");
}

INSTANTIATE_TEST_SUITE_P(
    Commands, ToolsRefuse,
    testing::Values(
        BadArguments{"bench_unknown_option", "bench", {"--bogus"}, "--bogus: not an option of tools/bench"},
        BadArguments{"bench_out_without_folder", "bench", {"--out"}, "--out needs a folder after it"},
        BadArguments{"bench_stray_word", "bench", {"--quick", "now"}, "now: not an option of tools/bench"},
        BadArguments{
            "bench_redraw_and_quick", "bench", {"--redraw", "--quick"}, "--quick and --redraw exclude each other"},
        BadArguments{
            "bench_quick_and_redraw", "bench", {"--quick", "--redraw"}, "--quick and --redraw exclude each other"},
        BadArguments{"trace_nothing", "trace", {}, "which program? one of fold_sum, mutex_total, spin_total"},
        BadArguments{
            "trace_unknown_program", "trace", {"nosuch"}, "nosuch: not one of fold_sum, mutex_total, spin_total"},
        BadArguments{"trace_out_without_folder", "trace", {"--out"}, "--out needs a folder after it"},
        BadArguments{"fuzz_unknown_option", "fuzz", {"--bogus"}, "--bogus: not an option of tools/fuzz"},
        BadArguments{
            "fuzz_seconds_not_a_number", "fuzz", {"--seconds", "abc"}, "--seconds takes a whole number, not 'abc'"},
        BadArguments{"fuzz_seconds_without_number", "fuzz", {"--seconds"}, "--seconds needs a number after it"},
        BadArguments{"test_any_argument", "test", {"--bogus"}, "--bogus: tools/test takes no arguments"},
        BadArguments{"demo_any_argument", "demo", {"--bogus"}, "--bogus: tools/demo takes no arguments"},
        BadArguments{"coverage_unknown_option", "coverage", {"--bogus"}, "--bogus: not an option of tools/coverage"},
        BadArguments{"coverage_out_without_folder", "coverage", {"--out"}, "--out needs a folder after it"},
        BadArguments{"install_missing_an_option",
                     "install-missing",
                     {"--bogus"},
                     "--bogus: not an option of tools/install-missing, which takes package names"},
        BadArguments{
            "repeat_no_filter", "repeat", {"--times", "5"}, "which tests? a FILTER such as '*LauncherStartStopped*'"},
        BadArguments{"repeat_unknown_option", "repeat", {"--bogus", "X*"}, "--bogus: not an option of tools/repeat"},
        BadArguments{
            "repeat_times_not_a_number", "repeat", {"--times", "x", "X*"}, "--times takes a whole number, not 'x'"},
        BadArguments{"repeat_busy_without_number", "repeat", {"X*", "--busy"}, "--busy needs a number after it"},
        BadArguments{"repeat_two_filters", "repeat", {"X*", "Y*"}, "Y*: one FILTER only, after 'X*'"}),
    [](const auto &p) { return p.param.name; });

// The whole suite runs every tree, whatever became of the ones before, and
// ends with one line for each: passed, failed with the failed tests' names,
// or not built and why. cmake and ctest are stand-ins that fail where the
// case says.
struct SuiteRun {
    std::string name;
    std::string cmake_body;  // the stand-in cmake's script, after its line in calls
    std::string ctest_body;  // the stand-in ctest's
    int status;
    std::vector<std::string> verdicts;
};

std::ostream &operator<<(std::ostream &out, const SuiteRun &run)
{
    return out << run.name;
}

class ToolsTest : public testing::TestWithParam<SuiteRun> {};

TEST_P(ToolsTest, RunsEveryTreeAndEndsWithALineForEach)
{
    const SuiteRun &c = GetParam();
    const ScratchDir scratch;
    const std::string bin = stand_in_folder(scratch, {});
    const std::string log_call = "echo \"$(basename \"$0\") $*\" >>'" + scratch.file("calls") + "'\n";
    write_stand_in(bin + "/cmake", log_call + c.cmake_body);
    write_stand_in(bin + "/ctest", log_call + c.ctest_body);
    write_stand_in(bin + "/apt-get", "exit 0\n");
    write_stand_in(bin + "/id", "echo 0\n");
    const ProcessResult result = run_program(tree_setting("tools") + "/test", {}, {"", {path_after(bin)}});
    EXPECT_EQ(result.status, c.status) << result.out << result.err;
    std::vector<std::string> lines;
    std::istringstream out(result.out);
    for (std::string line; std::getline(out, line);) {
        lines.push_back(line);
    }
    ASSERT_GE(lines.size(), c.verdicts.size()) << result.out;
    EXPECT_EQ(std::vector<std::string>(lines.end() - static_cast<long>(c.verdicts.size()), lines.end()), c.verdicts)
        << result.out;
    // Every tree was tested that could be built.
    const std::string calls = file_text(scratch.file("calls"));
    for (const std::string &verdict : c.verdicts) {
        const std::string preset = verdict.substr(0, verdict.find(':'));
        const bool built = verdict.find("not built") == std::string::npos;
        EXPECT_EQ(calls.find("ctest --preset " + preset + " ") != std::string::npos, built) << preset << "\n" << calls;
    }
}

const std::string ctest_failing_in_clang =
    "case \"$*\" in *'--preset clang '*) echo 'The following tests FAILED:'; "
    "printf '\\t 60 - Callers/LauncherRace.One (Failed)\\n\\t434 - Settings/LauncherNoThread.Two (Failed)\\n'; "
    "echo 'Errors while running CTest'; exit 8;; esac\n";

INSTANTIATE_TEST_SUITE_P(
    Runs, ToolsTest,
    testing::Values(
        SuiteRun{"all_pass",
                 "exit 0\n",
                 "exit 0\n",
                 0,
                 {"clang: passed", "default: passed", "asan: passed", "tsan: passed"}},
        SuiteRun{"tests_fail_in_the_first_tree",
                 "exit 0\n",
                 ctest_failing_in_clang,
                 1,
                 {"clang: failed: Callers/LauncherRace.One, Settings/LauncherNoThread.Two", "default: passed",
                  "asan: passed", "tsan: passed"}},
        SuiteRun{"a_tree_that_does_not_build",
                 "case \"$*\" in '--build --preset asan '*) echo 'x.cpp:3:1: error: expected ;'; exit 2;; esac\n",
                 "exit 0\n",
                 1,
                 {"clang: passed", "default: passed",
                  "asan: not built: the build failed (x.cpp:3:1: error: expected ;)", "tsan: passed"}},
        SuiteRun{"a_tree_that_does_not_configure",
                 "case \"$*\" in '--preset default '*) echo 'CMake Error at tests/CMakeLists.txt:85 (message):'; "
                 "echo '  The tests need more packages: install libfoo-dev.'; exit 1;; esac\n",
                 "exit 0\n",
                 1,
                 {"clang: passed",
                  "default: not built: configuring failed (The tests need more packages: install libfoo-dev.)",
                  "asan: passed", "tsan: passed"}},
        SuiteRun{"ctest_fails_without_a_failed_test",
                 "exit 0\n",
                 "case \"$*\" in *'--preset tsan '*) echo 'Error: no tests were found'; exit 8;; esac\n",
                 1,
                 {"clang: passed", "default: passed", "asan: passed",
                  "tsan: failed: ctest ended with status 8 (Error: no tests were found)"}}),
    [](const auto &p) { return p.param.name; });

// A redraw from a folder without a run's measurements: one line on what is
// missing and what makes it, before matplotlib is installed for nothing.
TEST(ToolsBench, RedrawWithoutMeasurementsSaysSoInOneLine)
{
    const ScratchDir scratch;
    const std::string bin = stand_in_folder(scratch, builders);
    const std::string figures = scratch.file("figures");
    ASSERT_EQ(mkdir(figures.c_str(), 0755), 0);
    const ProcessResult result =
        run_program(tree_setting("tools") + "/bench", {"--redraw", "--out", figures}, {"", {path_after(bin)}});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
    EXPECT_EQ(result.err.rfind("tools/bench: ", 0), 0U) << result.err;
    EXPECT_NE(result.err.find("thread_costs.json"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("tools/bench --out " + figures), std::string::npos) << result.err;
    EXPECT_EQ(file_text(scratch.file("calls")), "");
}

struct AptRun {
    std::string name;
    std::string user;      // what id -u says
    std::string apt_body;  // the stand-in apt-get's script, after its line in calls
    int status;
    std::string last_line;  // what install-missing says last, or "" for nothing
    std::string waiting;    // what it says, once, while the package lock is held, or ""
    std::string calls;      // apt-get's calls, one a line
};

class ToolsInstallMissing : public testing::TestWithParam<AptRun> {};

// apt-get's own chatter, on both streams, before it fails.
const std::string apt_noise = "echo 'Reading package lists...'\necho 'W: some warning' >&2\n";

TEST_P(ToolsInstallMissing, SaysInOneLineWhatCouldNotBeInstalled)
{
    const AptRun &c = GetParam();
    const ScratchDir scratch;
    const std::string bin = stand_in_folder(scratch, {});
    write_stand_in(bin + "/id", "echo " + c.user + "\n");
    write_stand_in(bin + "/apt-get", "echo \"apt-get $*\" >>'" + scratch.file("calls") + "'\n" + c.apt_body);
    const ProcessResult result =
        run_program(tree_setting("tools") + "/install-missing", {"pkg-one", "pkg-two"}, {"", {path_after(bin)}});
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, "");
    std::vector<std::string> lines;
    std::istringstream err(result.err);
    for (std::string line; std::getline(err, line);) {
        lines.push_back(line);
    }
    // At most its own announcement, the wait once, then one line of its own.
    std::vector<std::string> expected_start;
    if (c.user == "0") {
        expected_start.emplace_back("installing: pkg-one pkg-two");
    }
    if (!c.waiting.empty()) {
        expected_start.push_back(c.waiting);
    }
    const std::size_t own = c.last_line.empty() ? 0 : 1;
    ASSERT_EQ(lines.size(), expected_start.size() + own) << result.err;
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + static_cast<long>(expected_start.size())),
              expected_start)
        << result.err;
    if (own != 0) {
        EXPECT_EQ(lines.back().rfind(c.last_line, 0), 0U) << lines.back();
        EXPECT_NE(lines.back().find("apt-get install pkg-one pkg-two"), std::string::npos) << lines.back();
    }
    EXPECT_EQ(file_text(scratch.file("calls")), c.calls);
}

// The stand-in's first two calls of the kind given fail as apt-get does when
// another process holds the lock named; its later ones succeed.
std::string apt_locked_twice(const std::string &call, const std::string &lock, const std::string &then)
{
    return "[ \"$1\" = " + call + " ] && [ \"$(grep -c '^apt-get " + call +
           "' \"$(dirname \"$0\")/../calls\")\" -le 2 ] && " + "{ echo 'E: Could not get lock " + lock +
           ". It is held by process 4242 (apt-get)' >&2; echo '" + then + "' >&2; exit 100; }\nexit 0\n";
}

const std::string apt_update = "apt-get update -qq\n";
const std::string apt_install = "apt-get install -y -qq pkg-one pkg-two\n";

INSTANTIATE_TEST_SUITE_P(
    Runs, ToolsInstallMissing,
    testing::Values(AptRun{"update_fails", "0",
                           apt_noise + "[ \"$1\" = update ] && { echo 'E: Failed to fetch' >&2; exit 100; }\nexit 0\n",
                           1, "missing packages: pkg-one pkg-two; apt-get could not install them (E: Failed to fetch)",
                           "", apt_update},
                    AptRun{"install_fails", "0",
                           apt_noise + "[ \"$1\" = install ] && { echo 'E: Unable to locate package pkg-one' >&2; "
                                       "exit 100; }\nexit 0\n",
                           1,
                           "missing packages: pkg-one pkg-two; apt-get could not install them (E: Unable to locate "
                           "package pkg-one)",
                           "", apt_update + apt_install},
                    AptRun{"installs", "0", apt_noise + "exit 0\n", 0, "", "", apt_update + apt_install},
                    AptRun{"not_root", "1000", "exit 0\n", 1, "missing packages: pkg-one pkg-two; install them", "",
                           ""},
                    AptRun{"waits_for_the_lists_lock", "0",
                           apt_noise + apt_locked_twice("update", "/var/lib/apt/lists/lock",
                                                        "E: Unable to lock directory /var/lib/apt/lists/"),
                           0, "",
                           "waiting for Debian's package lock (/var/lib/apt/lists/lock, held by process 4242 "
                           "(apt-get)), five minutes at most",
                           apt_update + apt_update + apt_update + apt_install},
                    AptRun{"waits_for_dpkg_s_lock", "0",
                           apt_noise + apt_locked_twice("install", "/var/lib/dpkg/lock-frontend",
                                                        "E: Unable to acquire the dpkg frontend lock "
                                                        "(/var/lib/dpkg/lock-frontend), is another process using it?"),
                           0, "",
                           "waiting for Debian's package lock (/var/lib/dpkg/lock-frontend, held by process 4242 "
                           "(apt-get)), five minutes at most",
                           apt_update + apt_install + apt_install + apt_install}),
    [](const auto &p) { return p.param.name; });

}  // namespace
