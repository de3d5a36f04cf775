// How a program meets signals, its terminal and a shell's job control under
// the launcher: as it would without it. Every signal it can catch, sent to
// the launcher or to the job, reaches it once; the job-control cases of an
// interactive bash on a pseudo-terminal, each run with the program alone
// and under the launcher, end alike; the launcher ends as the program
// ends, and takes it along when killed; a signal the program sends its
// parent reaches the process that started the launcher; an exec is never
// held up, nor interrupted, by the launcher.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "emulator/machine.h"
#include "emulator/watching.h"
#include "emulator/ways_in.h"
#include "support.h"

namespace {

// A signal sent to the launcher reaches the program, once.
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

// A signal sent to the whole process group of a launcher that leads it
// (kill -- -PGID) reaches the program once as well: the program is in the
// group, and the launcher does not relay it.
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

// A terminal's ^C and ^\ go to its foreground process group, the job's,
// which the program is in: each reaches it once.
struct TerminalKeys {
    std::string name;
    std::string keys;
    std::string counts;
};

std::ostream &operator<<(std::ostream &out, const TerminalKeys &typed)
{
    return out << typed.name;
}

class LauncherTerminal : public testing::TestWithParam<TerminalKeys> {};

TEST_P(LauncherTerminal, KeysReachTheProgramOnce)
{
    if (const std::string why = missing_pseudo_terminal(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const TerminalKeys &typed = GetParam();
    RunningProgram program(path_of("schedinfo_emulate"), {"--", shared_caller.path(), "signals"}, true);
    program.wait_for("ready\n");
    program.type(typed.keys);
    program.wait_for("got ");
    program.signal(SIGTERM);
    const ProcessResult result = program.finish();
    // The terminal echoes the key as ^C or ^\, before or after what the
    // program printed on taking it.
    std::string out = result.out;
    for (const std::string &echo : {std::string("^C"), std::string("^\\")}) {
        for (auto at = out.find(echo); at != std::string::npos; at = out.find(echo)) {
            out.erase(at, echo.size());
        }
    }
    EXPECT_NE(out.find(typed.counts), std::string::npos) << result.out;
    EXPECT_EQ(result.status, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, LauncherTerminal,
    testing::Values(TerminalKeys{"ControlC", "\x03", "got INT\ngot TERM\nHUP=0 INT=1 QUIT=0 TERM=1\n"},
                    TerminalKeys{"ControlBackslash", "\x1c", "got QUIT\ngot TERM\nHUP=0 INT=0 QUIT=1 TERM=1\n"}),
    [](const auto &p) { return p.param.name; });

// Under an interactive shell with job control, as a user meets it: ^Z stops
// the whole job, bg lets it run on in the background (where reading the
// terminal stops it again), fg gives it the terminal back, where the program
// reads on; ^C then ends it, and the launcher's status says so.
TEST(LauncherJobControl, StopBackgroundForegroundAndInterrupt)
{
    if (const std::string why = missing_pseudo_terminal(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    RunningProgram shell("/bin/bash", {"--norc", "--noprofile", "-i"}, true);
    // Numbered prompts, to know when the shell is back; and what the shell
    // echoes of a command is not what it prints: $((...)).
    shell.type("PS1='p$((++n))> '; echo shell-$((1 + 1))\n");
    shell.wait_for("p1> ");
    shell.type(path_of("schedinfo_emulate") + " --reply '1 2 3 4 5' -- " + shared_caller.path() + " read-lines\n");
    shell.wait_for("ready\n");
    shell.type("one\n");
    shell.wait_for("got one\n");
    shell.type("\x1a");
    shell.wait_for("p2> ");
    shell.type("bg; for i in $(seq 300); do case $(jobs -l) in *input*) break;; esac; sleep 0.1; done; jobs -l\n");
    shell.wait_for("p3> ");
    shell.type("fg\n");
    shell.type("two\n");
    shell.wait_for("got two\n");
    shell.type("\x03");
    shell.wait_for("p4> ");
    shell.type("echo status=$?\n");
    shell.wait_for("status=130\n");
    shell.type("exit\n");
    const ProcessResult result = shell.finish();
    // Stopped by ^Z, then by reading in the background.
    EXPECT_NE(result.out.find("Stopped"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("Stopped (tty input)"), std::string::npos) << result.out;
}

// One ^C at an interactive shell ends the whole job the launcher is part of,
// as it would without the launcher: where the launcher leads the job (the
// first command of a pipeline) and where it is one process of another's
// group (a later command, a command of a script, which then stops).
struct JobLine {
    std::string name;
    std::string line;  // LAUNCHED stands for the launcher running a sleeping caller
};

std::ostream &operator<<(std::ostream &out, const JobLine &job)
{
    return out << job.name;
}

class LauncherInAJob : public testing::TestWithParam<JobLine> {};

TEST_P(LauncherInAJob, OneInterruptEndsTheWholeJob)
{
    if (const std::string why = missing_pseudo_terminal(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    std::string line = GetParam().line;
    line.replace(line.find("LAUNCHED"), std::string("LAUNCHED").size(),
                 path_of("schedinfo_emulate") + " --reply \"1 2 3 4 5\" -- " + shared_caller.path() + " sleeper");
    RunningProgram shell("/bin/bash", {"--norc", "--noprofile", "-i"}, true);
    shell.type("PS1='p$((++n))> '\n");
    shell.wait_for("p1> ");
    shell.type(line + "\n");
    shell.wait_for("pid=");
    shell.type("\x03");
    shell.wait_for("p2> ");
    shell.type("exit\n");
    const ProcessResult result = shell.finish();
    EXPECT_EQ(result.out.find("after-2"), std::string::npos) << result.out;
}

INSTANTIATE_TEST_SUITE_P(Jobs, LauncherInAJob,
                         testing::Values(JobLine{"FirstOfAPipeline",
                                                 "LAUNCHED | { cat; echo after-$((1 + 1)); sleep 100; }"},
                                         JobLine{"LaterInAPipeline", "sleep 100 | LAUNCHED"},
                                         JobLine{"InAScript", "bash -c 'LAUNCHED; echo after-$((1 + 1)); sleep 100'"}),
                         [](const auto &p) { return p.param.name; });

// SIGKILL, which the launcher cannot relay, sent to it alone, takes the
// program with it.
TEST(LauncherKilled, TheProgramGoesToo)
{
    RunningProgram program(path_of("schedinfo_emulate"), {"--", shared_caller.path(), "sleeper"});
    program.wait_for("\n");
    program.signal(SIGKILL);
    const ProcessResult result = program.finish();
    EXPECT_EQ(result.status, 128 + SIGKILL);
    const pid_t pid = static_cast<pid_t>(std::stol(result.out.substr(result.out.find('=') + 1)));
    EXPECT_TRUE(ends_within_ten_seconds(pid)) << "the program still runs, in state " << stat_field(pid, 0);
}

// Every signal that a program may catch, sent to the launcher's process id
// and then to its job's whole process group (as a shell's kill %1 sends
// it), reaches the program's handler once each way: the real-time ones and
// those the launcher might have taken for its own (SIGCHLD, SIGCONT, the
// stops, the faults) included.
TEST(LauncherEverySignal, ReachesTheProgramOnceEachWay)
{
    const ScratchDir scratch;
    RunningProgram program(path_of("schedinfo_emulate"),
                           {"--", shared_caller.path(), "count-signals", scratch.file("")});
    program.wait_for("ready pid=");
    std::string counts = "counts:";
    for (int number = 1; number < NSIG; ++number) {
        if (number == SIGKILL || number == SIGSTOP || (number >= 32 && number < SIGRTMIN)) {
            continue;
        }
        const std::string n = std::to_string(number);
        program.signal(number);
        program.wait_for("got " + n + " 1\n");
        program.signal_group(number);
        program.wait_for("got " + n + " 2\n");
        counts += " " + n + "=2";
    }
    std::ofstream(scratch.file("done")).flush();
    const ProcessResult result = program.finish();
    EXPECT_NE(result.out.find(counts + "\n"), std::string::npos) << result.out;
    EXPECT_EQ(result.status, 0);
}

// A shell's job-control case, typed at an interactive bash on a
// pseudo-terminal. $RUN stands for the caller, alone or under the launcher,
// $WAY for nothing or the launcher with its options, $CALLER for the caller
// alone, $DIR for a folder of the test's own. (A marker that the program
// shows is typed split, chi""ld=, so that the command's echo does not show
// it.) Steps: "type:LINE" types a line, "wait:TEXT" waits for the terminal
// to show it, "go" creates $DIR/go, "foreground" waits until the program's
// process group has the terminal, "shell-yields" until the shell has given
// the terminal to a job,
// "stopped" until the program is stopped, "kill" kills the program, and
// "gone:NAME" waits until the process whose id the terminal showed as
// NAME=PID is gone. Every step must pass, and expected show last, alone and
// launched alike.
struct JobCase {
    std::string name;
    std::vector<std::string> steps;
    std::string expected;
};

std::ostream &operator<<(std::ostream &out, const JobCase &job)
{
    return out << job.name;
}

class LauncherJobCases : public testing::TestWithParam<std::tuple<JobCase, bool>> {};

TEST_P(LauncherJobCases, EndAsWithoutTheLauncher)
{
    if (const std::string why = missing_pseudo_terminal(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const auto &[job, launched] = GetParam();
    const ScratchDir scratch;
    const std::string way = launched ? path_of("schedinfo_emulate") + " --reply '1 2 3 4 5' -- " : "";
    const std::string run = way + shared_caller.path();
    RunningProgram shell("/bin/bash", {"--norc", "--noprofile", "-i"}, true);
    shell.type("PS1='p$((++n))> '; echo shell-$((1 + 1))\n");
    shell.wait_for("shell-2");
    for (std::string step : job.steps) {
        for (const auto &[placeholder, value] : {std::pair<std::string, std::string>{"$RUN", run},
                                                 {"$WAY", way},
                                                 {"$CALLER", shared_caller.path()},
                                                 {"$DIR", scratch.file("")}}) {
            for (auto at = step.find(placeholder); at != std::string::npos; at = step.find(placeholder, at)) {
                step.replace(at, placeholder.size(), value);
            }
        }
        const std::string what = step.substr(0, step.find(':'));
        const std::string rest = step.substr(step.find(':') + 1);
        const pid_t program = shown_pid(shell.output(), "pid");
        if (what == "type") {
            shell.type(rest + "\n");
        } else if (what == "wait") {
            shell.wait_for(rest);
        } else if (what == "shell-yields") {
            ASSERT_TRUE(within_ten_seconds([&] { return stat_field(shell.pid(), 5) != stat_field(shell.pid(), 2); }))
                << shell.output();
        } else if (what == "go") {
            std::ofstream(scratch.file("go")).flush();
        } else if (what == "foreground") {
            ASSERT_TRUE(within_ten_seconds([&] { return stat_field(program, 2) == stat_field(program, 5); }))
                << shell.output();
        } else if (what == "stopped") {
            ASSERT_TRUE(within_ten_seconds([&] { return stat_field(program, 0) == "T"; }))
                << "state " << stat_field(program, 0) << "\n"
                << shell.output();
            // The program's parent (the shell, or the launcher's keeper,
            // which must see the program end) stops with nothing.
            const pid_t parent = static_cast<pid_t>(std::stol("0" + stat_field(program, 1)));
            EXPECT_NE(stat_field(parent, 0), "T") << "the program's parent " << parent << " stopped with the job";
        } else if (what == "kill") {
            ASSERT_EQ(kill(program, SIGKILL), 0);
        } else if (what == "gone") {
            const pid_t pid = shown_pid(shell.output(), rest);
            ASSERT_TRUE(ends_within_ten_seconds(pid)) << rest << "=" << pid << " still runs\n" << shell.output();
        }
    }
    shell.wait_for(job.expected);
    shell.type("kill -9 %% 2>/dev/null; exit\n");
    shell.finish();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LauncherJobCases,
    testing::Combine(
        testing::Values(
            // fg hands the terminal to a job that runs, which then reads it.
            JobCase{"ForegroundOfARunningJob",
                    {"type:$RUN read-lines-later $DIR &", "wait:waiting pid=", "type:fg", "foreground", "go",
                     "type:one", "wait:got one", "type:end", "wait:ended"},
                    "p3> "},
            // The program's standard error alone is piped: the pipeline's
            // reader, which reads the terminal once the program runs, is in
            // the foreground with it.
            JobCase{"StandardErrorPiped",
                    {"type:$RUN sleeper 2>&1 >$DIR/pid | { while [ ! -s $DIR/pid ]; do sleep 0.01; done; "
                     "read -r line </dev/tty; echo \"read-$line\"; }",
                     "type:x", "wait:read-x", "type:\x03"},
                    "p2> "},
            // What a shell with job control leaves running in the background
            // when it exits is an orphaned process group: a read of the
            // terminal there fails at once.
            JobCase{"OrphanedGroupReadsNothing",
                    {"type:bash --norc --noprofile -i", "type:$RUN read-lines-later $DIR &",
                     "wait:waiting pid=", "type:exit", "wait:p2> ", "go"},
                    "input ended"},
            // kill -9 %1 kills the whole job, the program's children with it;
            // the shell says so at the prompt after the job's process is gone
            // (a sanitized launcher takes a while to be torn down).
            JobCase{"KillNineTakesTheChildren",
                    {"type:$WAY/bin/sh -c 'sleep 300 & echo chi\"\"ld=$!; wait' & echo jo\"\"b=$!",
                     "wait:job=", "wait:child=", "type:kill -9 %1", "gone:child", "gone:job",
                     "type:echo after-$((1 + 1))", "wait:after-2"},
                    "Killed"},
            // kill -STOP %1 stops the program, and fg goes on with it.
            JobCase{"StopAndForeground",
                    {"type:$RUN read-lines-later $DIR &", "wait:waiting pid=", "type:kill -STOP %1", "stopped",
                     "type:for i in $(seq 100); do case $(jobs) in *Stopped*) break;; esac; sleep 0.1; done; "
                     "echo sto\"\"pped-$((1 + 1))",
                     "wait:stopped-2", "type:fg", "foreground", "go", "type:end", "wait:ended"},
                    "p5> "},
            // A program that leads a process group of its own (an
            // interactive shell, which calls setpgid(0, 0)) and stops it
            // (suspend) goes on with fg.
            JobCase{"SuspendedShellGoesOnWithForeground",
                    {"type:$WAY bash --norc --noprofile -i", "type:suspend", "wait:Stopped", "type:fg",
                     "type:echo ba\"\"ck-$((40 + 3))", "wait:back-43", "type:exit"},
                    "p3> "},
            // ^Z stops a program that leads a process group of its own
            // (timeout(1), which alone leads the job's), and fg and ^C go
            // on with it and end it.
            JobCase{"OwnGroupStopsAndGoesOn",
                    {"type:$WAY timeout 30 $CALLER sleeper", "wait:pid=", "type:\x1a", "wait:Stopped", "type:fg",
                     "shell-yields", "type:\x03", "type:echo af\"\"ter-$((1 + 1))"},
                    "after-2"},
            // A stopped job whose program is killed is reported killed.
            JobCase{
                "StoppedJobWhoseProgramIsKilled",
                {"type:$RUN sleeper &", "wait:pid=", "type:kill -STOP %1", "stopped", "kill",
                 "type:for i in $(seq 100); do case $(jobs) in *Stopped*|*Running*) sleep 0.1;; *) break;; esac; done; "
                 "jobs; echo looked-$((1 + 1))",
                 "wait:looked-2"},
                "Killed"}),
        testing::Bool()),
    [](const auto &p) { return std::get<0>(p.param).name + (std::get<1>(p.param) ? "_Launched" : "_Alone"); });

// A program that leads a process group of its own (timeout(1), setsid(1),
// an interactive shell call setpgid(0, 0), which changes nothing for a
// job's leader) still gets what is sent to the job: the terminal's ^C, or a
// signal to the whole group, ends it, and the launcher with it.
class LauncherOwnGroup : public testing::TestWithParam<bool> {};

TEST_P(LauncherOwnGroup, StillGetsWhatIsSentToTheJob)
{
    if (const std::string why = missing_pseudo_terminal(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    RunningProgram program(path_of("schedinfo_emulate"),
                           {"--reply", "1 2 3 4 5", "--", shared_caller.path(), "own-group"}, true);
    program.wait_for("ready");
    if (GetParam()) {
        program.type("\x03");
    } else {
        program.signal_group(SIGTERM);
    }
    EXPECT_EQ(program.finish().status, 128 + (GetParam() ? SIGINT : SIGTERM));
}

INSTANTIATE_TEST_SUITE_P(Ways, LauncherOwnGroup, testing::Bool(),
                         [](const auto &p) { return p.param ? "ControlC" : "SignalToTheGroup"; });

// The terminal hangs up with the program, or the launcher, as its
// session's leader (ssh -t host cmd, xterm -e cmd): the hang-up ends the
// program, and the launcher with it.
class LauncherHangUp : public testing::TestWithParam<bool> {};

TEST_P(LauncherHangUp, EndsTheProgram)
{
    if (const std::string why = missing_pseudo_terminal(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    std::vector<std::string> command = {shared_caller.path(), "sleeper"};
    if (GetParam()) {
        command.insert(command.begin(), {path_of("schedinfo_emulate"), "--reply", "1 2 3 4 5", "--"});
    }
    RunningProgram program(command.front(), {command.begin() + 1, command.end()}, true);
    program.wait_for("pid=");
    program.wait_for("\n");
    const pid_t pid = shown_pid(program.output(), "pid");
    program.hang_up();
    const ProcessResult result = program.finish();
    EXPECT_EQ(result.status, 128 + SIGHUP);
    EXPECT_TRUE(ends_within_ten_seconds(pid)) << "the program still runs";
}

INSTANTIATE_TEST_SUITE_P(Ways, LauncherHangUp, testing::Bool(),
                         [](const auto &p) { return p.param ? "Launched" : "Alone"; });

// A program that signals its parent, as an X server tells xinit it is
// ready, reaches the process that started it, through the launcher.
class LauncherSignalToParent : public testing::TestWithParam<bool> {};

TEST_P(LauncherSignalToParent, ReachesWhoStartedIt)
{
    std::vector<std::string> arguments = {"wait-for-signal", std::to_string(SIGUSR1), "/bin/sh", "-c",
                                          "kill -USR1 $PPID"};
    if (GetParam()) {
        arguments.insert(arguments.begin() + 2, {path_of("schedinfo_emulate"), "--reply", "1 2 3 4 5", "--"});
    }
    const ProcessResult result = run_program(shared_caller.path(), arguments);
    EXPECT_EQ(result.out, "signal came; child status 0\n");
    EXPECT_EQ(result.status, 0);
}

INSTANTIATE_TEST_SUITE_P(Ways, LauncherSignalToParent, testing::Bool(),
                         [](const auto &p) { return p.param ? "Launched" : "Alone"; });

// Only call 377 goes to the launcher: under a timer's signal every 20
// microseconds, caught without SA_RESTART, no fork-and-exec of the tree
// fails with EINTR, whatever the launcher was asked for.
class LauncherForkExecStorm : public testing::TestWithParam<std::vector<std::string>> {};

TEST_P(LauncherForkExecStorm, NoExecIsInterrupted)
{
    std::vector<std::string> arguments = GetParam();
    arguments.insert(arguments.end(), {"--", shared_caller.path(), "fork-exec-storm", "500"});
    const ProcessResult result = run_program(path_of("schedinfo_emulate"), arguments);
    EXPECT_EQ(result.out, "fork-and-exec interrupted: 0 of 500; other failures: 0\n");
    EXPECT_EQ(result.status, 0) << result.err;
}

INSTANTIATE_TEST_SUITE_P(Settings, LauncherForkExecStorm,
                         testing::Values(std::vector<std::string>{"--reply", "1 2 3 4 5"},
                                         std::vector<std::string>{"--errno", "EPERM"}),
                         [](const auto &p) { return p.param[0] == "--reply" ? "Replies" : "Errors"; });

}  // namespace
