// What the launcher, schedinfo-emulate, does that the preload cannot, and
// how it stands in front of a program: call 377 answered for statically
// linked programs, raw system-call instructions and children started without
// an environment; one count and one log for a whole process tree; every call
// answered exactly once under a storm of signals; replies written by an
// ancestor of every caller, into the caller or nowhere, however it goes away
// meanwhile, and refused before the start where Yama lets nothing be
// written; the program's exit status and death by a signal as if it ran
// alone; what remains answered after it; what the launcher's processes hold
// and leave; and its own failures, each one line with the status of env.
// Its signals and job control are launcher_jobs_test.cpp's.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "emulator/machine.h"
#include "emulator/watching.h"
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

// Where the filter answers every call itself (errors without counts or a
// log, and the kernel's own ENOSYS for a selector that no rule takes), the
// launcher becomes the program, which keeps the launcher's process id;
// where anything needs the launcher's keeper (a reply, another status, a
// count, a log), another process runs it, and a log holds every call.
// Either way each selector gets what was asked, the upper 32 bits of its
// register set or not: 5 and 0xffffffff00000005 are both selector 5.
struct InPlace {
    std::string name;
    std::vector<std::string> settings;  // SCRIPT: the script below; LOG: a log of the test's own
    std::string script;
    bool in_place;
    std::string statuses;  // of selectors 5, 0xffffffff00000005, 7, 0xffffffffffffffff (-1), raw
    std::string log;       // what a log holds
};

std::ostream &operator<<(std::ostream &out, const InPlace &run)
{
    return out << run.name;
}

class LauncherInPlace : public testing::TestWithParam<InPlace> {};

TEST_P(LauncherInPlace, WhereTheFilterAnswersEveryCall)
{
    const InPlace &run = GetParam();
    const ScratchDir scratch;
    std::ofstream(scratch.file("script")) << run.script;
    std::vector<std::string> arguments = {"-c", "\"$@\" & echo \"launcher=$!\"; wait", "sh",
                                          path_of("schedinfo_emulate")};
    std::transform(
        run.settings.begin(), run.settings.end(), std::back_inserter(arguments), [&](const std::string &setting) {
            return setting == "SCRIPT" ? scratch.file("script") : setting == "LOG" ? scratch.file("log") : setting;
        });
    arguments.insert(arguments.end(), {"--", "/bin/sh", "-c",
                                       "echo \"program=$$\"; exec \"$0\" instruction 5 "
                                       "0xffffffff00000005 7 0xffffffffffffffff",
                                       static_caller.path()});
    const ProcessResult result = run_program("/bin/sh", arguments, {"", {}, {}, 30});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(shown_pid(result.out, "launcher") == shown_pid(result.out, "program"), run.in_place) << result.out;
    std::string statuses;
    for (std::size_t at = result.out.find("status="); at != std::string::npos;
         at = result.out.find("status=", at + 1)) {
        statuses += (statuses.empty() ? "" : " ") + result.out.substr(at + 7, result.out.find(' ', at) - at - 7);
    }
    EXPECT_EQ(statuses, run.statuses) << result.out;
    EXPECT_EQ(text_of(scratch.file("log")), run.log);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, LauncherInPlace,
    testing::Values(
        InPlace{"Errno", {"--errno", "EPERM"}, "", true, "-1 -1 -1 -1", ""},
        InPlace{"ScriptOfErrors", {"--script", "SCRIPT"}, "5 errno EACCES\n* errno EPERM\n", true, "-13 -13 -1 -1", ""},
        // Selector 7 taken by no rule goes on to the kernel; a status from
        // -4095 to -1 is an error.
        InPlace{"SomeSelectors", {"--script", "SCRIPT"}, "5 errno EACCES\n-1 status -2\n", true, "-13 -13 -38 -2", ""},
        InPlace{"Logged",
                {"--errno", "EPERM", "--log", "LOG"},
                "",
                false,
                "-1 -1 -1 -1",
                "5 -1 1\n5 -1 1\n7 -1 1\n-1 -1 1\n"},
        InPlace{"Counted", {"--script", "SCRIPT"}, "5 errno EACCES x1\n* errno EPERM\n", false, "-13 -1 -1 -1", ""},
        InPlace{"CountedAndLogged",
                {"--script", "SCRIPT", "--log", "LOG"},
                "5 errno EACCES x1\n",
                false,
                "-13 -38 -38 -38",
                "5 -1 13\n5 passed on\n7 passed on\n-1 passed on\n"},
        InPlace{"Reply", {"--script", "SCRIPT"}, "5 reply 1 2 3 4 5\n", false, "0 0 -38 -38", ""},
        InPlace{"Status", {"--script", "SCRIPT"}, "* status 7\n", false, "7 7 7 7", ""}),
    [](const auto &p) { return p.param.name; });

// A launcher whose filter answers errors itself runs inside another, and
// answers as asked: the kernel puts its errors before the outer one's
// answers, whether those are its keeper's or its filter's, and what it
// passes on goes to the outer one. (The other way round, the inner one
// refuses to start: LauncherFailure.)
struct Nested {
    std::string name;
    std::vector<std::string> outer;
    std::string statuses;  // of selectors 5 and 7, raw
};

std::ostream &operator<<(std::ostream &out, const Nested &run)
{
    return out << run.name;
}

class LauncherNested : public testing::TestWithParam<Nested> {};

TEST_P(LauncherNested, TheInnerErrorsComeFirst)
{
    const ScratchDir scratch;
    std::ofstream(scratch.file("script")) << "5 errno EACCES\n";
    std::vector<std::string> arguments = GetParam().outer;
    arguments.insert(arguments.end(), {"--", path_of("schedinfo_emulate"), "--script", scratch.file("script"), "--",
                                       static_caller.path(), "instruction", "5", "7"});
    const ProcessResult result = run_program(path_of("schedinfo_emulate"), arguments, {"", {}, {}, 30});
    ASSERT_EQ(result.status, 0) << result.err;
    std::string statuses;
    for (std::size_t at = result.out.find("status="); at != std::string::npos;
         at = result.out.find("status=", at + 1)) {
        statuses += (statuses.empty() ? "" : " ") + result.out.substr(at + 7, result.out.find(' ', at) - at - 7);
    }
    EXPECT_EQ(statuses, GetParam().statuses) << result.out;
}

INSTANTIATE_TEST_SUITE_P(Outer, LauncherNested,
                         testing::Values(Nested{"Replies", {"--reply", "1 2 3 4 5"}, "-13 0"},
                                         Nested{"Errors", {"--errno", "EPERM"}, "-13 -1"}),
                         [](const auto &p) { return p.param.name; });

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
// the kernel has no filters or a sandbox forbids them; or every call 377,
// as where a sandbox's filter answers the calls it does not know.
struct Failure {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string line;
    std::string sandbox = {};
    std::string sandboxed_call = "seccomp";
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
        args.insert(args.begin(), {"sandboxed", failure.sandboxed_call, failure.sandbox, path_of("schedinfo_emulate")});
    }
    const ProcessResult result =
        run_program(failure.sandbox.empty() ? path_of("schedinfo_emulate") : shared_caller.path(), args);
    EXPECT_EQ(result.err, "schedinfo-emulate: " + replaced(failure.line) + "\n");
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.status, failure.status);
}

const std::string see_help = " (see schedinfo-emulate --help)";
const std::string quote_hint = " (quote the five words as one argument: --reply \"W0 W1 W2 W3 W4\")";

INSTANTIATE_TEST_SUITE_P(
    Failures, LauncherFailure,
    testing::Values(
        Failure{
            "BadReply", {"--reply", "1 2 3", "--", "@CALLER@", "call", "1"}, 125, "--reply: expected 5 words, got 3"},
        // The other four taken for the program and its arguments.
        Failure{"ReplyUnquoted",
                {"--reply", "1", "2", "3", "4", "5"},
                125,
                "--reply: expected 5 words, got 1" + quote_hint},
        Failure{"ReplyOfSixWords", {"--reply", "1 2 3 4 5 6", "@CALLER@"}, 125, "--reply: expected 5 words, got 6"},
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
                {"--reply", "1 2 3 4 5", "@LAUNCHER@", "--reply", "1 2 3 4 5", "@CALLER@", "call", "1"},
                125,
                "cannot supervise call 377: this process is already under a supervisor of system calls (EBUSY: a "
                "schedinfo-emulate with replies, statuses, counts or a log runs under no other, nor in a sandbox "
                "that supervises); the preload, libschedinfo_emulator.so, still serves here"},
        // Where an outer launcher's filter answers errors itself, which the
        // kernel would give before the inner launcher's replies.
        Failure{"NestedInOneThatAnswersErrors",
                {"--errno", "EPERM", "@LAUNCHER@", "--reply", "1 2 3 4 5", "@CALLER@", "call", "1"},
                125,
                "cannot supervise call 377: an outer schedinfo-emulate answers it with errors itself, which the "
                "kernel puts before this launcher's answers (a schedinfo-emulate with replies, statuses, counts or "
                "a log runs under no other); the preload, libschedinfo_emulator.so, still serves here"},
        Failure{"InASandboxThatAnswersTheCall",
                {"--reply", "1 2 3 4 5", "@CALLER@", "call", "1"},
                125,
                "cannot supervise call 377: a filter installed before this one answers it itself (selector 0: "
                "ENOSYS), which the kernel puts before this launcher's answers; the preload, "
                "libschedinfo_emulator.so, still serves here",
                std::to_string(ENOSYS),
                "call377"},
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

// Each answering thread keeps descriptors of the callers it answered: under
// a low limit on open descriptors, the launcher takes the hard limit for
// itself, drops what it keeps when it runs short, and still answers every
// call; the program gets the limit as it was.
TEST(LauncherFewDescriptors, EveryReplyStillAnswered)
{
    const ProcessResult result =
        run_program("/bin/sh", {"-c",
                                "ulimit -S -n 24 && exec \"$0\" --reply '1 2 3 4 5' -- /bin/sh -c "
                                "'ulimit -S -n && exec \"$0\" threads 64 50' \"$1\"",
                                path_of("schedinfo_emulate"), shared_caller.path()});
    EXPECT_EQ(result.out.substr(0, result.out.find('\n')), "24");
    EXPECT_EQ(result.out.find("status=-1"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("63: 50 x status=0"), std::string::npos) << result.out;
    EXPECT_EQ(result.status, 0) << result.err;
}

// The process that writes replies holds the listener: it is an ancestor of
// every caller of the tree, the shell's background child, a static program,
// and an orphan that its parent left (which the launcher adopts), so that
// its writes pass where only ancestors may write (Yama's ptrace_scope 1).
TEST(LauncherAncestry, TheWriterIsAnAncestorOfEveryCaller)
{
    const ScratchDir scratch;
    const std::string orphan = scratch.file("orphan");
    const std::string shared = shared_caller.path();
    const std::string script = shared + " ancestry & " + static_caller.path() + " ancestry; (" + shared +
                               " ancestry >" + orphan + " &); while [ ! -s " + orphan +
                               " ]; do sleep 0.01; done; cat " + orphan + "; wait";
    const ProcessResult result =
        run_program(path_of("schedinfo_emulate"), {"--reply", "1 2 3 4 5", "--", "/bin/sh", "-c", script});
    const std::string line = "status=0 first=0x1 listener held by an ancestor\n";
    EXPECT_EQ(result.out, line + line + line);
    EXPECT_EQ(result.status, 0);
}

// The writer held at its write of a reply (from outside, by ptrace) while
// the caller goes away: another thread of its runs a new program, which has
// a global at the reply area's address; or it is killed and its process id
// given to a new process of the same layout. Neither finds the reply: it
// went into the memory the caller had, or nowhere.
struct Race {
    std::string name;
    std::vector<std::string> prefix;
    std::string mode;
    std::string release;
    std::string out;
};

std::ostream &operator<<(std::ostream &out, const Race &race)
{
    return out << race.name;
}

class LauncherRace : public testing::TestWithParam<Race> {};

TEST_P(LauncherRace, TheReplyNeverLandsInAnotherProcess)
{
    const Race &race = GetParam();
    if (const std::string why = missing_pid_namespace(); !race.prefix.empty() && !why.empty()) {
        GTEST_SKIP() << why;
    }
    const ScratchDir scratch;
    const std::string folder = scratch.file("");
    // The holder knows the writer by the log's path in its command line.
    const std::string log = scratch.file("calls.log");
    std::vector<std::string> command = race.prefix;
    command.insert(command.end(), {path_of("schedinfo_emulate"), "--reply", "1 2 3 4 5", "--log", log, "--",
                                   shared_caller.path(), race.mode, folder});
    RunningProgram launched(command.front(), {command.begin() + 1, command.end()});
    const ProcessResult held = run_program(path_of("hold_writer"), {log, folder, race.release});
    if (held.status == 4) {
        GTEST_SKIP() << held.err;
    }
    const ProcessResult result = launched.finish();
    ASSERT_EQ(held.status, 0) << held.err << result.out;
    EXPECT_EQ(result.out, race.out);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(text_of(log), "") << "a line for a call that got no answer";
}

INSTANTIATE_TEST_SUITE_P(
    Callers, LauncherRace,
    testing::Values(Race{"AThreadRunsANewProgram", {}, "exec-race", "execd", "new image: 0\nafter the held write: 0\n"},
                    // In a PID namespace of its own, where ns_last_pid
                    // chooses the next process id.
                    Race{"ItsProcessIdGoesToAnother",
                         {"/usr/bin/unshare", "--pid", "--fork", "--mount-proc"},
                         "pid-reuse",
                         "victim",
                         "the new child's global after the held write: 0\n"}),
    [](const auto &p) { return p.param.name; });

// A caller whose reply area a userfaultfd fills in late holds up no other:
// they are answered meanwhile, and it gets its reply once the page is there.
TEST(LauncherSlowArea, OneSlowCallerHoldsUpNoOther)
{
    const ProcessResult result =
        run_program(path_of("schedinfo_emulate"), {"--reply", "1 2 3 4 5", "--", shared_caller.path(), "slow-area"});
    if (result.out == "no userfaultfd here\n") {
        GTEST_SKIP() << "userfaultfd is not allowed here";
    }
    EXPECT_EQ(result.out, "fault seen=1; 100 of 100 other calls answered before the slow page was filled in; the slow "
                          "call: status=0 first=0x1\n");
    EXPECT_EQ(result.status, 0);
}

// An answer that hangs on its caller (a reply area that the caller's
// userfaultfd never fills in) does not keep the launcher once its program
// has ended: it ends as the program did, within seconds, not at the
// watchdog's SIGKILL.
TEST(LauncherStuckAnswer, TheLauncherStillEndsAsItsProgram)
{
    const ProcessResult result =
        run_program("/usr/bin/timeout", {"-s", "KILL", "30", path_of("schedinfo_emulate"), "--reply", "1 2 3 4 5", "--",
                                         shared_caller.path(), "stuck-area"});
    if (result.out == "no userfaultfd here\n") {
        GTEST_SKIP() << "userfaultfd is not allowed here";
    }
    const std::size_t at = result.out.find("leftover=");
    ASSERT_NE(at, std::string::npos) << result.out << result.err;
    (void)kill(static_cast<pid_t>(std::stol(result.out.substr(at + 9))), SIGKILL);
    // The program ends only once the answer is stuck: a launcher that has
    // not taken the call yet would have nothing to wait for.
    EXPECT_NE(result.out.find(" taken=1\n"), std::string::npos) << result.out;
    EXPECT_EQ(result.status, 3) << result.err;
}

// A reply goes into the memory the caller has at its call, whatever was
// opened for it before (the launcher once kept a thread's memory open across
// its replies, to save the openings; these hold any such keeping to the
// thread's memory). A caller that runs a new program by exec (itself, or
// through another of its threads), while a process sharing its old memory
// keeps that alive, is held to its new memory's protection: a reply into a
// read-only area there fails with EFAULT, whatever the old memory held at
// that address. A thread that has ended gives its id to a new process, which
// gets its reply in its own memory, not in the ended thread's process.
struct Kept {
    std::string name;
    std::vector<std::string> prefix;
    std::vector<std::string> mode;
    std::string out;
};

std::ostream &operator<<(std::ostream &out, const Kept &kept)
{
    return out << kept.name;
}

class LauncherKeptMemory : public testing::TestWithParam<Kept> {};

TEST_P(LauncherKeptMemory, GoesWithTheThreadsMemory)
{
    const Kept &kept = GetParam();
    if (const std::string why = missing_pid_namespace(); !kept.prefix.empty() && !why.empty()) {
        GTEST_SKIP() << why;
    }
    std::vector<std::string> command = kept.prefix;
    command.insert(command.end(), {path_of("schedinfo_emulate"), "--reply", "1 2 3 4 5", "--", shared_caller.path()});
    command.insert(command.end(), kept.mode.begin(), kept.mode.end());
    const ProcessResult result = run_program(command.front(), {command.begin() + 1, command.end()});
    // The held case says so after its first line.
    if (result.out.find("no userfaultfd here\n") != std::string::npos) {
        GTEST_SKIP() << "userfaultfd is not allowed here";
    }
    if (result.out.find("no 32-bit system-call gate here\n") != std::string::npos) {
        GTEST_SKIP() << "no 32-bit system-call gate here: a 64-bit process cannot enter the kernel by int $0x80";
    }
    EXPECT_EQ(result.out, kept.out);
    EXPECT_EQ(result.status, 0) << result.err;
}

const std::string after_exec =
    "before exec: status=0 first=0x1\nafter exec, read-only: status=-1 errno=EFAULT first=0\n";

INSTANTIATE_TEST_SUITE_P(
    Callers, LauncherKeptMemory,
    testing::Values(Kept{"AfterItsExec", {}, {"exec-keeps-memory", "execve"}, after_exec},
                    Kept{"AfterItsExecveat", {}, {"exec-keeps-memory", "execveat"}, after_exec},
                    Kept{"AfterItsExecByTheI386Table", {}, {"exec-keeps-memory", "i386"}, after_exec},
                    Kept{"AfterAnotherThreadsExec", {}, {"thread-exec-keeps-memory"}, after_exec},
                    // Replies to this thread while the other's exec is on
                    // its way: it takes this thread's id at its end.
                    Kept{"WhileAnotherThreadsExecIsOnItsWay", {}, {"held-exec-keeps-memory"}, after_exec},
                    // ns_last_pid chooses the next id in a PID namespace.
                    Kept{"AfterItsThreadIdGoesToAnother",
                         {"/usr/bin/unshare", "--pid", "--fork", "--mount-proc"},
                         {"tid-reuse"},
                         "the new process: status=0 first=0x1\nthe first process's global: 0\n"}),
    [](const auto &p) { return p.param.name; });

// Only call 377 goes to the launcher: an exec of the tree is never handed to
// it, so a signal cannot interrupt one there, whatever it was asked for.
struct ExecUnder {
    std::string name;
    std::vector<std::string> settings;
    std::string out;
};

std::ostream &operator<<(std::ostream &out, const ExecUnder &exec_under)
{
    return out << exec_under.name;
}

class LauncherExecStorm : public testing::TestWithParam<ExecUnder> {};

TEST_P(LauncherExecStorm, NoExecIsInterrupted)
{
    std::vector<std::string> arguments = GetParam().settings;
    arguments.insert(arguments.end(), {"--", shared_caller.path(), "exec-storm", "3000"});
    const ProcessResult result = run_program(path_of("schedinfo_emulate"), arguments);
    EXPECT_EQ(result.out, GetParam().out);
    EXPECT_EQ(result.status, 0) << result.err;
}

INSTANTIATE_TEST_SUITE_P(
    Settings, LauncherExecStorm,
    testing::Values(ExecUnder{"Replies", {"--reply", "1 2 3 4 5"}, "exec interrupted: no; other errors: 0\n"},
                    ExecUnder{"Errors", {"--errno", "EPERM"}, "exec interrupted: no; other errors: 0\n"}),
    [](const auto &p) { return p.param.name; });

// A launcher that cannot start a process or a thread that it needs (here,
// under a limit on the processes of a user of this test's own, which takes
// root to become) says so and ends, the program never runs, which would run
// unanswered, and nothing of the run is left. Five are the launcher, its
// witness, its keeper, the keeper's thread that forks the program's process
// and that process, which start before any answering thread; four leave out
// the witness, three the program's process.
struct TooFew {
    std::string name;
    std::string processes;
    std::vector<std::string> settings;
    std::string err;
};

std::ostream &operator<<(std::ostream &out, const TooFew &few)
{
    return out << few.name;
}

class LauncherNoThread : public testing::TestWithParam<TooFew> {};

TEST_P(LauncherNoThread, TheProgramNeverRuns)
{
    const TooFew &few = GetParam();
    const OtherUser user;
    if (user.prefix().empty()) {
        GTEST_SKIP() << "needs a user of its own, which only root can become";
    }
    std::vector<std::string> arguments = user.prefix();
    arguments.insert(arguments.end(),
                     {"/usr/bin/prlimit", "--nproc=" + few.processes, user.reachable(path_of("schedinfo_emulate"))});
    arguments.insert(arguments.end(), few.settings.begin(), few.settings.end());
    arguments.insert(arguments.end(), {"--", "/bin/echo", "ran"});
    ProcessOptions options{};
    options.seconds_allowed = 30;
    const ProcessResult result = run_program(arguments.front(), {arguments.begin() + 1, arguments.end()}, options);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "schedinfo-emulate: " + few.err + ": Resource temporarily unavailable\n");
    EXPECT_EQ(result.status, 125);
    bool left = user.has_processes();
    for (int k = 0; k < 100 && left; ++k) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        left = user.has_processes();
    }
    EXPECT_FALSE(left) << "a process of the run is left";
}

INSTANTIATE_TEST_SUITE_P(
    Settings, LauncherNoThread,
    testing::Values(TooFew{"Replies", "5", {"--reply", "1 2 3 4 5"}, "cannot answer calls"},
                    TooFew{"Logged", "5", {"--errno", "EPERM", "--log", "/dev/null"}, "cannot answer calls"},
                    TooFew{"NoWitness", "4", {"--reply", "1 2 3 4 5"}, "cannot start the program"},
                    TooFew{"NoProgram", "3", {"--reply", "1 2 3 4 5"}, "cannot start the program"}),
    [](const auto &p) { return p.param.name; });

// The right to write into a caller is checked when its memory is opened, at
// each reply: once a process is no longer dumpable, a launcher without the
// privilege to write into it anyway (run as a user of the test's own) has
// its replies refused with EACCES, as the kernel refuses the opening, the
// thread's that called before included; errors and statuses still reach it.
TEST(LauncherUndumpable, NoReplyReachesItOnceItIsNotDumpable)
{
    const OtherUser user;
    if (user.id() == 0) {
        GTEST_SKIP() << "needs a user without privileges, which only root can become";
    }
    std::vector<std::string> command = user.prefix();
    command.insert(command.end(), {user.reachable(path_of("schedinfo_emulate")), "--reply", "1 2 3 4 5", "--",
                                   user.reachable(static_caller.path()), "undumpable"});
    const ProcessResult result = run_program(command.front(), {command.begin() + 1, command.end()});
    EXPECT_EQ(result.out, "first: status=0 errno=-\nsecond: status=0 errno=-\nundumpable, the same thread: "
                          "status=-1 errno=EACCES\nanother thread: status=-1 errno=EACCES\n");
    EXPECT_EQ(result.status, 0) << result.err;
}

// Where no process may write into another's memory (Yama's ptrace_scope 2
// without CAP_SYS_PTRACE, or 3), a launcher asked for replies, by --reply or
// by a rule of its script, says so and ends before the program runs; one
// that answers with errors and statuses alone runs it as anywhere.
struct UnderYama {
    std::string name;
    std::vector<std::string> settings;
    std::string script;  // written to @SCRIPT@, when the settings name it
    bool refused;
};

std::ostream &operator<<(std::ostream &out, const UnderYama &under)
{
    return out << under.name;
}

class LauncherYama : public testing::TestWithParam<UnderYama> {};

TEST_P(LauncherYama, RepliesThatCannotBeWrittenAreRefusedBeforeTheProgramRuns)
{
    const int scope = yama_ptrace_scope();
    if (access("/proc/sys/kernel/yama", F_OK) != 0) {
        GTEST_SKIP() << "no Yama in this kernel: replies can be written";
    }
    if (scope < 2 || (scope == 2 && has_capability(19))) {
        GTEST_SKIP() << "Yama's ptrace_scope is " << scope << " here" << (scope == 2 ? ", with CAP_SYS_PTRACE" : "")
                     << ": replies can be written";
    }
    const UnderYama &under = GetParam();
    const ScratchDir scratch;
    std::ofstream(scratch.file("calls.script")) << under.script;
    std::vector<std::string> arguments(under.settings.size());
    std::transform(under.settings.begin(), under.settings.end(), arguments.begin(), [&](const std::string &setting) {
        return setting == "@SCRIPT@" ? scratch.file("calls.script") : setting;
    });
    arguments.insert(arguments.end(), {"--", static_caller.path(), "call", "1"});
    const ProcessResult result = run_program(path_of("schedinfo_emulate"), arguments);
    if (under.refused) {
        EXPECT_EQ(result.err, "schedinfo-emulate: cannot write replies: Yama's ptrace_scope is " +
                                  std::to_string(scope) + " here, which lets " +
                                  (scope == 2 ? "only a holder of CAP_SYS_PTRACE" : std::string("no process")) +
                                  " write into another process's memory; the preload, libschedinfo_emulator.so, "
                                  "writes them from inside the program (errors and statuses need no writing: "
                                  "--errno, or a script without replies)\n");
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.status, 125);
    } else {
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.out, failed("EPERM"));
        EXPECT_EQ(result.status, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Settings, LauncherYama,
    testing::Values(UnderYama{"Reply", {"--reply", "1 2 3 4 5"}, "", true},
                    UnderYama{"ScriptWithAReply", {"--script", "@SCRIPT@"}, "1 errno EPERM\n2 reply 1 2 3 4 5\n", true},
                    UnderYama{"Errno", {"--errno", "EPERM"}, "", false},
                    UnderYama{"ScriptWithoutReplies", {"--script", "@SCRIPT@"}, "1 errno EPERM\n* status 7\n", false}),
    [](const auto &p) { return p.param.name; });

// The program sees no child it did not start, also where orphans come to
// the launcher: as the PID 1 of a namespace (a container whose entry point
// it is), under a subreaper of the caller's, or as init to the program's own
// tree. Replies need this namespace's /proc, and are refused without it.
struct Adopted {
    std::string name;
    std::vector<std::string> command;
    std::string out;
    int status;
    std::string err = {};
};

std::ostream &operator<<(std::ostream &out, const Adopted &adopted)
{
    return out << adopted.name;
}

class LauncherAdopts : public testing::TestWithParam<Adopted> {};

TEST_P(LauncherAdopts, TheProgramSeesOnlyItsOwnChildren)
{
    const Adopted &adopted = GetParam();
    if (const std::string why = missing_pid_namespace();
        adopted.command.front() == "/usr/bin/unshare" && !why.empty()) {
        GTEST_SKIP() << why;
    }
    std::vector<std::string> command(adopted.command.size());
    std::transform(adopted.command.begin(), adopted.command.end(), command.begin(), [](const std::string &word) {
        return word == "@LAUNCHER@" ? path_of("schedinfo_emulate") : word == "@CALLER@" ? shared_caller.path() : word;
    });
    ProcessOptions options;
    options.seconds_allowed = 30;
    const ProcessResult result = run_program(command.front(), {command.begin() + 1, command.end()}, options);
    EXPECT_EQ(result.out, adopted.out);
    EXPECT_EQ(result.err, adopted.err);
    EXPECT_EQ(result.status, adopted.status);
}

const std::vector<std::string> pid_namespace = {"/usr/bin/unshare", "--pid", "--fork", "--mount-proc"};

std::vector<std::string> prefixed(std::vector<std::string> prefix, const std::vector<std::string> &command)
{
    prefix.insert(prefix.end(), command.begin(), command.end());
    return prefix;
}

INSTANTIATE_TEST_SUITE_P(
    Orphans, LauncherAdopts,
    testing::Values(
        Adopted{"AsPid1", prefixed(pid_namespace, {"@LAUNCHER@", "--reply", "1 2 3 4 5", "--", "@CALLER@", "children"}),
                "no child\n", 0},
        Adopted{"AsPid1ProgramReapsAll",
                prefixed(pid_namespace, {"@LAUNCHER@", "--reply", "1 2 3 4 5", "--", "@CALLER@", "reap-all"}),
                "reaped 1, then no child left\n", 0},
        Adopted{"AsPid1Answering",
                prefixed(pid_namespace, {"@LAUNCHER@", "--reply", "1 2 3 4 5", "--", "@CALLER@", "call", "1"}),
                replied("0x1 0x2 0x3 0x4 0x5"), 0},
        Adopted{
            "UnderASubreaper", {"@CALLER@", "subreaper", "@LAUNCHER@", "--", "@CALLER@", "children"}, "no child\n", 0},
        Adopted{"RepliesWithoutTheNamespacesProc",
                {"/usr/bin/unshare", "--pid", "--fork", "@LAUNCHER@", "--reply", "1 2 3 4 5", "--", "@CALLER@", "call",
                 "1"},
                "",
                125,
                "schedinfo-emulate: cannot write replies: /proc is not mounted for this PID namespace (mount it, as "
                "unshare --mount-proc does)\n"},
        Adopted{
            "ErrorsWithoutTheNamespacesProc",
            {"/usr/bin/unshare", "--pid", "--fork", "@LAUNCHER@", "--errno", "EPERM", "--", "@CALLER@", "call", "1"},
            failed("EPERM"),
            0}),
    [](const auto &p) { return p.param.name; });

// A process that the program leaves behind is answered after the launcher
// has ended, by the keeper, which stays its ancestor: its reply reaches it
// where only a process's ancestors may write into it too (Yama's
// ptrace_scope 1, without the privilege), and its call is logged. Once the
// keeper is killed, the process gets ENOSYS from the call, and still runs a
// program.
struct Late {
    std::string name;
    std::string mode;
    std::string result;
    std::string log;
};

std::ostream &operator<<(std::ostream &out, const Late &late)
{
    return out << late.name;
}

class LauncherSurvivors : public testing::TestWithParam<Late> {};

TEST_P(LauncherSurvivors, AnswersWhatOutlivesTheProgram)
{
    const Late &late = GetParam();
    const ScratchDir scratch;
    const std::string folder = scratch.file("");
    const std::string log = scratch.file("calls.log");
    const ProcessResult launched =
        run_program(path_of("schedinfo_emulate"),
                    {"--reply", "1 2 3 4 5", "--log", log, "--", "/bin/sh", "-c",
                     "\"$0\" " + late.mode + " \"$1\" </dev/null >/dev/null 2>&1 &", shared_caller.path(), folder});
    ASSERT_EQ(launched.status, 0);
    std::ofstream(scratch.file("go")).flush();
    std::string result;
    for (int k = 0; k < 3000 && result.empty(); ++k) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        result = text_of(scratch.file("result"));
    }
    EXPECT_EQ(result, late.result);
    EXPECT_EQ(text_of(log), late.log);
}

INSTANTIATE_TEST_SUITE_P(Late, LauncherSurvivors,
                         testing::Values(Late{"Living", "late-call", "status=0 errno=0 first=0x1\n", "1 0 0\n"},
                                         Late{"Killed", "call-after-keeper",
                                              "call: status=-1 errno=ENOSYS; exec: ran\n", ""}),
                         [](const auto &p) { return p.param.name; });

// The keeper, the program's parent, holds the listener, the log and its
// channel to the launcher, and nothing of what the launcher was started
// with, its streams given up for /dev/null: a file open in the launcher's
// caller stays out of it, and a pipe the launcher was started with ends
// with the program, whatever the program leaves running.
TEST(LauncherDescriptors, OnlyTheListenerAndTheLog)
{
    const ScratchDir scratch;
    const std::string log = scratch.file("calls.log");
    const ProcessResult result = run_program(
        "/bin/sh",
        {"-c", "exec 3>\"$1\" 4<\"$1\"; exec \"$2\" --reply '1 2 3 4 5' --log \"$3\" -- \"$4\" parent-fds \"$3\"", "sh",
         scratch.file("open"), path_of("schedinfo_emulate"), log, shared_caller.path()});
    EXPECT_EQ(result.out, "listeners=1 log=1 null=3 others=0\n");
    EXPECT_EQ(result.status, 0);
}

// The program leaves a process running, which calls now and then and keeps
// none of the pipe; the launcher had the pipe as descriptor 3, which its
// keeper lets go of with close_range, or one by one before Linux 5.9.
class LauncherPipe : public testing::TestWithParam<bool> {};

TEST_P(LauncherPipe, EndsWithTheProgram)
{
    const std::string left = shared_caller.path() + " call 1 </dev/null >/dev/null 2>&1 3>&-";
    const std::string way = GetParam() ? "\"$3\" sandboxed close_range 38 " : "";
    RunningProgram program("/bin/sh", {"-c",
                                       "exec " + way +
                                           "\"$1\" --reply '1 2 3 4 5' -- /bin/sh -c \"$2 & sleep 5 "
                                           "</dev/null >/dev/null 2>&1 3>&- &\" 3>&1",
                                       "sh", path_of("schedinfo_emulate"), left, shared_caller.path()});
    program.wait_for_end(2);
    EXPECT_EQ(program.finish().status, 0);
}

INSTANTIATE_TEST_SUITE_P(Descriptors, LauncherPipe, testing::Bool(),
                         [](const auto &p) { return p.param ? "WithoutCloseRange" : "WithCloseRange"; });

// Standard streams closed by whoever starts the launcher stay closed for
// the program, and none of the launcher's own descriptors is taken for one:
// the program runs and is answered, and its exit status (or the launcher's
// own failure) comes back as it would with the streams open.
struct Closed {
    std::string name;
    std::string shell;  // run by sh -c, with $L the launcher and $C the caller
    std::string err;
    int status;
};

std::ostream &operator<<(std::ostream &out, const Closed &closed)
{
    return out << closed.name;
}

class LauncherClosedStreams : public testing::TestWithParam<Closed> {};

TEST_P(LauncherClosedStreams, StayClosedForTheProgramAlone)
{
    const Closed &closed = GetParam();
    ProcessOptions options;
    options.env = {"L=" + path_of("schedinfo_emulate"), "C=" + shared_caller.path()};
    const ProcessResult result = run_program("/bin/sh", {"-c", closed.shell}, options);
    EXPECT_EQ(result.err, closed.err);
    EXPECT_EQ(result.status, closed.status);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, LauncherClosedStreams,
    testing::Values(Closed{"InputAndOutput",
                           "\"$L\" --reply '1 2 3 4 5' -- sh -c '\"$C\" call 1 >&2; [ ! -e /dev/fd/0 ]' <&- >&-",
                           replied("0x1 0x2 0x3 0x4 0x5"), 0},
                    Closed{"InputOfOneNotFound", "\"$L\" --reply '1 2 3 4 5' -- /nonexistent/program <&-",
                           "schedinfo-emulate: cannot run \"/nonexistent/program\": No such file or directory\n", 127},
                    Closed{"ErrorOfOneNotFound", "\"$L\" --reply '1 2 3 4 5' -- /nonexistent/program 2>&-", "", 127}),
    [](const auto &p) { return p.param.name; });

// The log is opened once, by the launcher, before the program runs: a
// descriptor of the launcher's own by name is its own (its standard error,
// a pipe or a file, shared with the program as a shell shares it); a FIFO
// with a reader takes the lines; a program that replaces the file with a
// link elsewhere changes nothing.
struct Logged {
    std::string name;
    std::string shell;  // run by sh -c, with $L the launcher, $C the caller, $D a folder
    std::string out;
    std::string err;
    std::map<std::string, std::string> files;  // in $D
};

std::ostream &operator<<(std::ostream &out, const Logged &logged)
{
    return out << logged.name;
}

class LauncherLog : public testing::TestWithParam<Logged> {};

TEST_P(LauncherLog, GoesWhereTheLauncherOpenedIt)
{
    const Logged &logged = GetParam();
    const ScratchDir scratch;
    ProcessOptions options;
    options.env = {"L=" + path_of("schedinfo_emulate"), "C=" + shared_caller.path(), "D=" + scratch.file("")};
    options.seconds_allowed = 30;
    const ProcessResult result = run_program("/bin/sh", {"-c", logged.shell}, options);
    EXPECT_EQ(result.out, logged.out);
    EXPECT_EQ(result.err, logged.err);
    EXPECT_EQ(result.status, 0);
    for (const auto &[name, text] : logged.files) {
        EXPECT_EQ(text_of(scratch.file(name)), text) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Places, LauncherLog,
    testing::Values(
        Logged{"StandardErrorAPipe",
               "\"$L\" --reply '1 2 3 4 5' --log /dev/stderr -- \"$C\" call 1 2",
               replied("0x1 0x2 0x3 0x4 0x5") + replied("0x1 0x2 0x3 0x4 0x5"),
               "1 0 0\n2 0 0\n",
               {}},
        Logged{"StandardErrorAFile",
               "\"$L\" --errno EPERM --log /dev/fd/2 -- sh -c 'echo before >&2; \"$C\" call 1; echo after >&2' "
               "2>\"$D/err\"",
               failed("EPERM"),
               "",
               {{"err", "before\n1 -1 1\nafter\n"}}},
        // The shell holds the FIFO open to read it, after the launcher.
        Logged{"FifoWithAReader",
               "mkfifo \"$D/fifo\"; exec 5<>\"$D/fifo\"; \"$L\" --errno EPERM --log \"$D/fifo\" -- \"$C\" call 3; "
               "head -n 1 <&5 >\"$D/read\"",
               failed("EPERM"),
               "",
               {{"read", "3 -1 1\n"}}},
        // A hard link shows what the file first named got.
        Logged{"ReplacedByALink",
               ": >\"$D/calls.log\"; ln \"$D/calls.log\" \"$D/first\"; \"$L\" --errno EPERM --log \"$D/calls.log\" -- "
               "sh -c '\"$C\" call 1; rm \"$D/calls.log\"; ln -s \"$D/elsewhere\" \"$D/calls.log\"; \"$C\" call 2'",
               failed("EPERM") + failed("EPERM"),
               "",
               {{"first", "1 -1 1\n2 -1 1\n"}, {"elsewhere", ""}}}),
    [](const auto &p) { return p.param.name; });

}  // namespace
