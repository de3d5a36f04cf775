// The commands in tools/ as a user meets them before anything is built: each
// refuses arguments it does not take before it installs or builds anything;
// tools/install-missing, where apt-get fails, names the packages in one line
// and keeps apt's own output out of the way. The commands run from the
// source tree with cmake, ctest, apt-get and clang++ on the PATH replaced by
// stand-ins that write down that they were called, so that nothing is built
// or installed whatever the command does.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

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

struct BadArguments {
    std::string name;
    std::string tool;
    std::vector<std::string> args;
};

class ToolsRefuse : public testing::TestWithParam<BadArguments> {};

TEST_P(ToolsRefuse, BadArgumentsBeforeInstallingOrBuilding)
{
    const BadArguments &c = GetParam();
    const ScratchDir scratch;
    const std::string bin = stand_in_folder(scratch, {"cmake", "ctest", "apt-get", "clang++", "make"});
    const ProcessResult result = run_program(tree_setting("tools") + "/" + c.tool, c.args, {"", {path_after(bin)}});
    EXPECT_EQ(result.status, 2) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("tools/" + c.tool), std::string::npos) << result.err;
    EXPECT_EQ(file_text(scratch.file("calls")), "");
}

INSTANTIATE_TEST_SUITE_P(Commands, ToolsRefuse,
                         testing::Values(BadArguments{"bench_unknown_option", "bench", {"--bogus"}},
                                         BadArguments{"bench_out_without_folder", "bench", {"--out"}},
                                         BadArguments{"bench_stray_word", "bench", {"--quick", "now"}},
                                         BadArguments{"trace_nothing", "trace", {}},
                                         BadArguments{"trace_unknown_program", "trace", {"nosuch"}},
                                         BadArguments{"trace_out_without_folder", "trace", {"--out"}},
                                         BadArguments{"fuzz_unknown_option", "fuzz", {"--bogus"}},
                                         BadArguments{"fuzz_seconds_not_a_number", "fuzz", {"--seconds", "abc"}},
                                         BadArguments{"fuzz_seconds_without_number", "fuzz", {"--seconds"}},
                                         BadArguments{"test_any_argument", "test", {"--bogus"}},
                                         BadArguments{"demo_any_argument", "demo", {"--bogus"}},
                                         BadArguments{"coverage_unknown_option", "coverage", {"--bogus"}},
                                         BadArguments{"coverage_out_without_folder", "coverage", {"--out"}}),
                         [](const auto &p) { return p.param.name; });

struct AptRun {
    std::string name;
    std::string user;      // what id -u says
    std::string apt_body;  // the stand-in apt-get's script
    int status;
    std::string last_line;  // what install-missing says last, or "" for nothing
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
    write_stand_in(bin + "/apt-get", c.apt_body);
    const ProcessResult result =
        run_program(tree_setting("tools") + "/install-missing", {"pkg-one", "pkg-two"}, {"", {path_after(bin)}});
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, "");
    std::vector<std::string> lines;
    std::istringstream err(result.err);
    for (std::string line; std::getline(err, line);) {
        lines.push_back(line);
    }
    // At most its own announcement, then one line of its own.
    ASSERT_LE(lines.size(), 2U) << result.err;
    if (lines.size() == 2) {
        EXPECT_EQ(lines.front(), "installing: pkg-one pkg-two");
    }
    if (c.last_line.empty()) {
        EXPECT_EQ(lines, std::vector<std::string>{"installing: pkg-one pkg-two"});
    } else {
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back().rfind(c.last_line, 0), 0U) << lines.back();
        EXPECT_NE(lines.back().find("apt-get install pkg-one pkg-two"), std::string::npos) << lines.back();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, ToolsInstallMissing,
    testing::Values(AptRun{"update_fails", "0",
                           apt_noise + "[ \"$1\" = update ] && { echo 'E: Failed to fetch' >&2; exit 100; }\nexit 0\n",
                           1, "missing packages: pkg-one pkg-two; apt-get could not install them (E: Failed to fetch)"},
                    AptRun{"install_fails", "0",
                           apt_noise + "[ \"$1\" = install ] && { echo 'E: Unable to locate package pkg-one' >&2; "
                                       "exit 100; }\nexit 0\n",
                           1,
                           "missing packages: pkg-one pkg-two; apt-get could not install them (E: Unable to locate "
                           "package pkg-one)"},
                    AptRun{"installs", "0", apt_noise + "exit 0\n", 0, ""},
                    AptRun{"not_root", "1000", "exit 0\n", 1, "missing packages: pkg-one pkg-two; install them"}),
    [](const auto &p) { return p.param.name; });

}  // namespace
