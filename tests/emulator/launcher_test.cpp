// What the launcher, schedinfo-emulate, does that the preload cannot, and
// how it stands in front of a program: call 377 answered for statically
// linked programs, raw system-call instructions and children started without
// an environment; one count and one log for a whole process tree; every call
// answered exactly once under a storm of signals; the program's exit status,
// death by a signal and signals passing through as if it ran alone; and the
// launcher's own failures, each one line with the status of env.

#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "emulator/ways_in.h"
#include "support.h"

namespace {

const std::string launcher_reply = replied("0x1 0x2 0x3 0x4 0x5");
const std::string kernel_refusal = failed("ENOSYS");

// A program that the preload cannot reach: what it prints under each way in,
// asked for the reply 1 2 3 4 5.
struct Reach {
    std::string name;
    Caller caller;
    std::vector<std::string> args;
    std::string launched;
    std::string preloaded;
};

std::ostream &operator<<(std::ostream &out, const Reach &reach)
{
    return out << reach.name;
}

class LauncherReach : public testing::TestWithParam<Reach> {};

TEST_P(LauncherReach, AnswersWhereThePreloadCannot)
{
    const Reach &reach = GetParam();
    for (const WayIn &way : both_ways) {
        SCOPED_TRACE(way.name);
        const ProcessResult result =
            run_emulated(way, reach.caller.path(), reach.args, {"SCHEDINFO_EMULATE_REPLY=1 2 3 4 5"});
        EXPECT_EQ(result.out, way.launcher ? reach.launched : reach.preloaded);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Programs, LauncherReach,
    testing::Values(
        // schedinfo_obj.o's natural home: no dynamic linker, so no preload.
        Reach{"StaticallyLinked", static_caller, {"call", "5"}, launcher_reply, kernel_refusal},
        // Code that enters the kernel by its own instruction (every Go
        // program does), which returns -errno itself.
        Reach{"SyscallInstruction",
              shared_caller,
              {"instruction", "5"},
              "status=0 words=0x1 0x2 0x3 0x4 0x5\n",
              "status=-38 words=0xdeadbeefcafef00d 0xdeadbeefcafef00e 0xdeadbeefcafef00f 0xdeadbeefcafef010 "
              "0xdeadbeefcafef011\n"},
        Reach{"StaticSyscallInstruction",
              static_caller,
              {"instruction", "5"},
              "status=0 words=0x1 0x2 0x3 0x4 0x5\n",
              "status=-38 words=0xdeadbeefcafef00d 0xdeadbeefcafef00e 0xdeadbeefcafef00f 0xdeadbeefcafef010 "
              "0xdeadbeefcafef011\n"},
        // A child whose environment is empty, LD_PRELOAD gone with the rest.
        Reach{"ChildWithoutEnvironment", shared_caller, {"call", "bare-child:call,5"}, launcher_reply, kernel_refusal},
        Reach{"ChildThatKeepsItsEnvironment", shared_caller, {"call", "child:call,5"}, launcher_reply, launcher_reply}),
    [](const auto &p) { return p.param.name; });

// One supervisor answers for the whole tree: a rule x3 answers three calls
// across parent and child, and one log holds them all, in order. The
// preload's counts are each process's own: the child, a program started
// anew, reads the script anew.
TEST(LauncherTree, ParentAndChildShareOneCountAndOneLog)
{
    const ScratchDir scratch;
    const std::string script = scratch.file("calls.script");
    const std::string log = scratch.file("calls.log");
    std::ofstream(script) << "* reply 1 2 3 4 5 x3\n";
    struct Expected {
        const WayIn &way;
        std::string out;
        std::string log;
    };
    for (const Expected &expected :
         {Expected{launcher, launcher_reply + launcher_reply + launcher_reply + kernel_refusal,
                   "1 0 0\n2 0 0\n2 0 0\n3 passed on\n"},
          Expected{preload, launcher_reply + launcher_reply + launcher_reply + launcher_reply,
                   "1 0 0\n2 0 0\n2 0 0\n3 0 0\n"}}) {
        SCOPED_TRACE(expected.way.name);
        std::ofstream(log, std::ios::trunc).flush();
        for (const Caller &caller : dynamic_callers) {
            SCOPED_TRACE(caller.name);
            std::ofstream(log, std::ios::trunc).flush();
            const ProcessResult result =
                run_emulated(expected.way, caller.path(), {"call", "1", "child:call,2,2", "3"},
                             {"SCHEDINFO_EMULATE_SCRIPT=" + script, "SCHEDINFO_EMULATE_LOG=" + log});
            EXPECT_EQ(result.out, expected.out);
            EXPECT_EQ(result.status, 0);
            EXPECT_EQ(text_of(log), expected.log);
        }
    }
}

// A timer interrupts the calls every 20 microseconds, with a handler that
// has them restarted: every call is answered once, charged once and logged
// once, however often a signal came while it waited for its answer. (A
// kernel before 5.19, below, answers every call all the same, but may have
// the launcher answer one twice.)
class LauncherStorm : public testing::TestWithParam<Caller> {};

TEST_P(LauncherStorm, EveryCallAnsweredExactlyOnce)
{
    const ScratchDir scratch;
    const std::string script = scratch.file("calls.script");
    const std::string log = scratch.file("calls.log");
    std::ofstream(script) << "* reply 1 2 3 4 5 x20000\n* errno EBUSY\n";
    const ProcessResult result = run_emulated(launcher, GetParam().path(), {"storm", "20000"},
                                              {"SCHEDINFO_EMULATE_SCRIPT=" + script, "SCHEDINFO_EMULATE_LOG=" + log});
    EXPECT_EQ(result.out, "0: 20000 x status=0 errno=0 words=0x1 0x2 0x3 0x4 0x5\n");
    EXPECT_EQ(result.status, 0) << "3: the timer's signals never came";
    std::map<std::string, long> lines;
    std::istringstream in(text_of(log));
    for (std::string line; std::getline(in, line);) {
        ++lines[line];
    }
    EXPECT_EQ(lines, (std::map<std::string, long>{{"1 0 0", 20000}}));
}

// The calls meet the signals in the kernel, whatever the caller's linking:
// the static caller shows it.
INSTANTIATE_TEST_SUITE_P(Callers, LauncherStorm, testing::Values(static_caller),
                         [](const auto &p) { return p.param.name; });

// Without the killable wait, a call interrupted before its answer is given
// back its charge and its line and asked again; every call is answered, none
// is lost or left waiting.
TEST(LauncherStormBefore5_19, EveryCallAnswered)
{
    const ProcessResult result = run_emulated(launcher_before_5_19, static_caller.path(), {"storm", "5000"},
                                              {"SCHEDINFO_EMULATE_REPLY=1 2 3 4 5"});
    EXPECT_EQ(result.out, "0: 5000 x status=0 errno=0 words=0x1 0x2 0x3 0x4 0x5\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0) << "3: the timer's signals never came";
}

// The launcher ends as the program ends: with its exit status, or by the
// signal that ended it, exactly as the program run alone; and the program
// finds no child of the launcher's.
class LauncherEnd : public testing::TestWithParam<std::vector<std::string>> {};

TEST_P(LauncherEnd, AsTheProgramEnds)
{
    const ProcessResult alone = run_program(shared_caller.path(), GetParam());
    const ProcessResult launched = run_emulated(launcher, shared_caller.path(), GetParam(), {});
    EXPECT_EQ(launched.status, alone.status);
    EXPECT_EQ(launched.err, alone.err);
    EXPECT_EQ(launched.out, alone.out);
}

INSTANTIATE_TEST_SUITE_P(Ends, LauncherEnd,
                         testing::Values(std::vector<std::string>{"exit", "0"}, std::vector<std::string>{"exit", "7"},
                                         std::vector<std::string>{"exit", "255"},
                                         std::vector<std::string>{"die", std::to_string(SIGTERM)},
                                         std::vector<std::string>{"die", std::to_string(SIGKILL)},
                                         std::vector<std::string>{"die", std::to_string(SIGSEGV)},
                                         std::vector<std::string>{"die", std::to_string(SIGINT)},
                                         std::vector<std::string>{"children"}),
                         [](const auto &p) { return p.param[0] + (p.param.size() > 1 ? "_" + p.param[1] : ""); });

// The program's standard streams are its own: what it reads, it reads from
// the launcher's standard input.
TEST(LauncherStreams, StandardInputReachesTheProgram)
{
    const ProcessResult alone = run_program(path_of("adder"), {}, {"2\n3\n", {}});
    const ProcessResult launched = run_program(path_of("schedinfo_emulate"), {"--", path_of("adder")}, {"2\n3\n", {}});
    EXPECT_EQ(launched.out, alone.out);
    EXPECT_EQ(launched.out, "Input a! \nInput b! \nsum a and b:5\n");
    EXPECT_EQ(launched.status, 0);
}

// The launcher's own failures: one line on standard error and the status of
// env, nice and timeout. @CALLER@ stands for the shared caller, @FILE@ for
// a file that is no program, @DIR@ for a folder. A sandbox, when given, is
// one where every seccomp(2) call fails with that error number, as where
// the kernel has no filters or a sandbox forbids them.
struct Failure {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string line;
    std::string sandbox = {};
};

std::ostream &operator<<(std::ostream &out, const Failure &failure)
{
    return out << failure.name;
}

class LauncherFailure : public testing::TestWithParam<Failure> {};

TEST_P(LauncherFailure, OneLineAndTheStatusOfEnv)
{
    const Failure &failure = GetParam();
    const ScratchDir scratch;
    const std::string file = scratch.file("not-a-program");
    std::ofstream(file) << "#!/bin/sh\n";
    auto replaced = [&](std::string text) {
        for (const auto &[placeholder, value] :
             std::map<std::string, std::string>{{"@CALLER@", shared_caller.path()},
                                                {"@FILE@", file},
                                                {"@DIR@", scratch.file("")},
                                                {"@LAUNCHER@", path_of("schedinfo_emulate")}}) {
            for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at)) {
                text.replace(at, placeholder.size(), value);
            }
        }
        return text;
    };
    std::vector<std::string> args(failure.args.size());
    std::transform(failure.args.begin(), failure.args.end(), args.begin(), replaced);
    if (!failure.sandbox.empty()) {
        args.insert(args.begin(), {"sandboxed", "seccomp", failure.sandbox, path_of("schedinfo_emulate")});
    }
    const ProcessResult result =
        run_program(failure.sandbox.empty() ? path_of("schedinfo_emulate") : shared_caller.path(), args);
    EXPECT_EQ(result.err, "schedinfo-emulate: " + replaced(failure.line) + "\n");
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.status, failure.status);
}

const std::string see_help = " (see schedinfo-emulate --help)";

INSTANTIATE_TEST_SUITE_P(
    Failures, LauncherFailure,
    testing::Values(
        Failure{
            "BadReply", {"--reply", "1 2 3", "--", "@CALLER@", "call", "1"}, 125, "--reply: expected 5 words, got 3"},
        Failure{"TwoAnswers",
                {"--errno", "EPERM", "--reply=1 2 3 4 5", "@CALLER@"},
                125,
                "--reply: set together with --errno; set one of them"},
        Failure{
            "UnknownOption", {"--replies", "1 2 3 4 5", "@CALLER@"}, 125, "unknown option \"--replies\"" + see_help},
        Failure{"OptionWithoutValue", {"--log"}, 125, "--log needs a value" + see_help},
        Failure{"OptionTwice", {"--log", "a", "--log=b", "@CALLER@"}, 125, "--log given twice" + see_help},
        Failure{"NoProgram", {"--errno", "EPERM", "--"}, 125, "no program to run" + see_help},
        Failure{"ProgramNotFound",
                {"--errno", "EPERM", "/nonexistent/program"},
                127,
                "cannot run \"/nonexistent/program\": No such file or directory"},
        Failure{"ProgramNotOnThePath",
                {"no-such-program-anywhere"},
                127,
                "cannot run \"no-such-program-anywhere\": No such file or directory"},
        Failure{
            "ProgramNotExecutable", {"--errno", "EPERM", "@FILE@"}, 126, "cannot run \"@FILE@\": Permission denied"},
        Failure{"ProgramIsAFolder", {"@DIR@"}, 126, "cannot run \"@DIR@\": Permission denied"},
        // A second supervisor in the same tree is refused by the kernel.
        Failure{"NestedInItself",
                {"--errno", "EPERM", "@LAUNCHER@", "--reply", "1 2 3 4 5", "@CALLER@", "call", "1"},
                125,
                "cannot supervise call 377: this process is already under a supervisor of system calls (EBUSY: "
                "schedinfo-emulate does not nest, in itself or in a sandbox that supervises); the preload, "
                "libschedinfo_emulator.so, still serves here"},
        Failure{"KernelWithoutUserNotification",
                {"--reply", "1 2 3 4 5", "@CALLER@", "call", "1"},
                125,
                "cannot supervise call 377: this kernel cannot hand system calls to a supervisor (EINVAL: seccomp "
                "user notification needs Linux 5.0 or later); the preload, libschedinfo_emulator.so, still serves "
                "here",
                std::to_string(EINVAL)},
        Failure{"SandboxThatForbidsFilters",
                {"--reply", "1 2 3 4 5", "@CALLER@", "call", "1"},
                125,
                "cannot supervise call 377: the kernel refused (EPERM: Operation not permitted); the preload, "
                "libschedinfo_emulator.so, still serves here",
                std::to_string(EPERM)}),
    [](const auto &p) { return p.param.name; });

TEST(LauncherUsage, HelpAndVersion)
{
    const ProcessResult help = run_program(path_of("schedinfo_emulate"), {"--help", "--bogus"});
    EXPECT_EQ(help.out.rfind("usage: schedinfo-emulate [--reply \"W0 W1 W2 W3 W4\" | --errno E | --script FILE] "
                             "[--log FILE] [--] PROGRAM [ARGS...]\n",
                             0),
              0U)
        << help.out;
    EXPECT_EQ(help.status, 0);
    const ProcessResult version = run_program(path_of("schedinfo_emulate"), {"--version"});
    EXPECT_EQ(version.out, "schedinfo-emulate " + tree_setting("version") + "\n");
    EXPECT_EQ(version.status, 0);
}

// The program's arguments are its own, options included, after PROGRAM.
TEST(LauncherUsage, ArgumentsAfterTheProgramAreItsOwn)
{
    const ProcessResult result =
        run_program(path_of("schedinfo_emulate"), {"--errno", "EPERM", shared_caller.path(), "call", "--log", "1"});
    EXPECT_EQ(result.out, "step --log: status 2\n");
    EXPECT_EQ(result.status, 2);
}

// A signal sent to the launcher reaches the program, once; so does a
// terminal's ^C, which the kernel sends to the whole foreground group.
class LauncherSignal : public testing::TestWithParam<int> {};

TEST_P(LauncherSignal, SentToTheLauncherReachesTheProgram)
{
    const int number = GetParam();
    RunningProgram program(path_of("schedinfo_emulate"), {"--", shared_caller.path(), "signals"});
    program.wait_for("ready\n");
    program.signal(number);
    if (number != SIGTERM) {
        program.wait_for("got ");
        program.signal(SIGTERM);
    }
    const ProcessResult result = program.finish();
    const std::string name = sigabbrev_np(number);
    std::string counts;
    for (const char *counted : {"HUP", "INT", "QUIT", "TERM"}) {
        counts += std::string(counts.empty() ? "" : " ") + counted + "=" +
                  (name == counted || std::string(counted) == "TERM" ? "1" : "0");
    }
    const std::string got = number == SIGTERM ? "got TERM\n" : "got " + name + "\ngot TERM\n";
    EXPECT_EQ(result.out, "ready\n" + got + counts + "\n");
    EXPECT_EQ(result.status, 0);
}

INSTANTIATE_TEST_SUITE_P(Signals, LauncherSignal, testing::Values(SIGHUP, SIGINT, SIGQUIT, SIGTERM),
                         [](const auto &p) { return std::string(sigabbrev_np(p.param)); });

// The launcher becomes the program, so a signal sent to the program's whole
// process group (kill -- -PGID, timeout(1)) reaches it once as well.
TEST(LauncherSignalToGroup, ReachesTheProgramOnce)
{
    RunningProgram program(path_of("schedinfo_emulate"), {"--", shared_caller.path(), "signals"});
    program.wait_for("ready\n");
    program.signal_group(SIGINT);
    program.wait_for("got INT\n");
    program.signal(SIGTERM);
    const ProcessResult result = program.finish();
    EXPECT_EQ(result.out, "ready\ngot INT\ngot TERM\nHUP=0 INT=1 QUIT=0 TERM=1\n");
    EXPECT_EQ(result.status, 0);
}

// The program's standard streams are its own: when it closes its output,
// whoever reads it sees the end, while it still runs.
TEST(LauncherStreams, OutputEndsWhenTheProgramClosesIt)
{
    RunningProgram program(path_of("schedinfo_emulate"), {"--", shared_caller.path(), "close-streams"});
    program.wait_for("closing\n");
    program.wait_for_end();
    program.signal(SIGTERM);
    const ProcessResult result = program.finish();
    EXPECT_EQ(result.out, "closing\n");
    EXPECT_EQ(result.status, 0);
}

TEST(LauncherTerminal, ControlCReachesTheProgramOnce)
{
    RunningProgram program(path_of("schedinfo_emulate"), {"--", shared_caller.path(), "signals"}, true);
    program.wait_for("ready\n");
    program.type("\x03");
    program.wait_for("got INT\n");
    program.signal(SIGTERM);
    const ProcessResult result = program.finish();
    EXPECT_NE(result.out.find("got INT\ngot TERM\nHUP=0 INT=1 QUIT=0 TERM=1\n"), std::string::npos) << result.out;
    EXPECT_EQ(result.status, 0);
}

}  // namespace
