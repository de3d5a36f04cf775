// What a program, its shell and its parent do to the launcher's own
// processes, the keeper, its threads and the witness, leaves the run as it
// would be without them: a stop at any point of the start; a program that
// signals, stops or kills its parent at once; bursts of real-time signals;
// a stop sent to the job of a program that leads its own group; the death of
// whoever started the launcher, for a program that asked to be told; answers
// held for good by their callers; the end of a program under a launcher
// that is the PID 1 of a namespace; and a process id that the launcher's
// processes no longer own. A case that is a race runs a few times here;
// tools/repeat runs it as often as asked.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "emulator/machine.h"
#include "emulator/watching.h"
#include "emulator/ways_in.h"
#include "support.h"

namespace {

// The launcher with a keeper: replies need one, to write them.
std::vector<std::string> launched(std::vector<std::string> command)
{
    command.insert(command.begin(), {path_of("schedinfo_emulate"), "--reply", "1 2 3 4 5", "--"});
    return command;
}

// The calling thread, and so every process it starts, held to one
// processor while this lives, as on a loaded machine: what one process does
// at once then mostly comes before another that it wakes runs again.
class OneProcessor {
public:
    OneProcessor()
    {
        CPU_ZERO(&allowed_);
        if (sched_getaffinity(0, sizeof allowed_, &allowed_) != 0) {
            return;
        }
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &allowed_)) {
                CPU_SET(cpu, &one);
                break;
            }
        }
        held_ = sched_setaffinity(0, sizeof one, &one) == 0;
    }
    ~OneProcessor()
    {
        if (held_) {
            (void)sched_setaffinity(0, sizeof allowed_, &allowed_);
        }
    }
    OneProcessor(const OneProcessor &) = delete;
    OneProcessor &operator=(const OneProcessor &) = delete;
    OneProcessor(OneProcessor &&) = delete;
    OneProcessor &operator=(OneProcessor &&) = delete;

private:
    cpu_set_t allowed_{};
    bool held_ = false;
};

// ^Z, or SIGTSTP to the launcher's process id, at any moment of the start:
// the job stops (or has already ended), as a program started alone would,
// and goes on when continued. The program's process may be stopped before
// its exec, which the keeper and the launcher watch for as they wait.
class LauncherStartStopped : public testing::TestWithParam<bool> {};

TEST_P(LauncherStartStopped, TheJobStopsAndGoesOn)
{
    const bool to_the_job = GetParam();
    for (int round = 0; round < 3; ++round) {
        for (const int delay_us : {0, 200, 500, 1000, 2000, 5000, 10000, 20000}) {
            // In a process group whose parent is in its session, as a
            // shell's job: the kernel drops a stop sent to an orphaned group.
            // The job's process id is the launcher's until the test is done.
            const ScratchDir scratch;
            std::vector<std::string> command = launched({"/bin/echo", "ran"});
            command.insert(command.begin(), {"job", scratch.file("")});
            RunningProgram run(shared_caller.path(), command);
            run.wait_for("job=");
            run.wait_for("\n");
            const pid_t launcher = shown_pid(run.output(), "job");
            // From the launcher's first instruction: the test's own child
            // before its exec would stop, not start.
            const std::string name = "/proc/" + std::to_string(launcher) + "/comm";
            for (int k = 0; k < 200000 && text_of(name).rfind("schedinfo-emula", 0) != 0; ++k) {
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
            std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
            // (The run may have ended already.)
            (void)kill(to_the_job ? -launcher : launcher, SIGTSTP);
            const bool settled = within_ten_seconds([&] {
                const std::string state = stat_field(launcher, 0);
                return state == "T" || state == "Z" || state.empty();
            });
            if (!settled) {
                (void)kill(-launcher, SIGKILL);
                std::ofstream(scratch.file("done")).flush();
                (void)run.finish();
                FAIL() << "after " << delay_us << " us, the launcher neither stopped nor ended";
            }
            (void)kill(-launcher, SIGCONT);
            run.wait_for("ran\n");
            std::ofstream(scratch.file("done")).flush();
            const ProcessResult result = run.finish();
            EXPECT_EQ(result.out.substr(result.out.find('\n') + 1), "ran\n") << "after " << delay_us << " us";
            EXPECT_EQ(result.status, 0) << "after " << delay_us << " us";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Ways, LauncherStartStopped, testing::Bool(),
                         [](const auto &p) { return p.param ? "ToTheJob" : "ToTheLauncher"; });

// A program that signals its parent, the keeper, as it starts: SIGCHLD,
// which the keeper's own for the program's end then joins as one; a stop,
// which the launcher undoes; or SIGKILL, after which the launcher watches
// the program itself. Each run ends as the program does.
struct ToItsParent {
    std::string name;
    std::vector<std::string> command;  // CALLER: the static caller, whose start is the quickest
    std::string out;
};

std::ostream &operator<<(std::ostream &out, const ToItsParent &signalled)
{
    return out << signalled.name;
}

class LauncherParentSignalled : public testing::TestWithParam<ToItsParent> {};

TEST_P(LauncherParentSignalled, TheRunEndsAsTheProgram)
{
    std::vector<std::string> command = GetParam().command;
    for (std::string &word : command) {
        if (word == "CALLER") {
            word = static_caller.path();
        }
    }
    command = launched(command);
    ProcessOptions options{};
    options.seconds_allowed = 20;
    // On one processor the program's signal and its end both come before
    // the keeper runs again (elsewhere the keeper, woken on another
    // processor, mostly takes the first before the second).
    const OneProcessor one;
    for (int round = 0; round < 20; ++round) {
        const ProcessResult result = run_program(command.front(), {command.begin() + 1, command.end()}, options);
        EXPECT_EQ(result.out, GetParam().out) << "round " << round;
        EXPECT_EQ(result.err, "") << "round " << round;
        if (result.status != 0) {
            ADD_FAILURE() << "round " << round << ": status " << result.status;
            break;
        }
    }
}

// What another process does to the keeper, round after round: stops it
// (SIGSTOP to it alone) as soon as it is there, or a little later, and
// never continues it, where the launcher, which sees its child stop,
// continues it; or kills it just as the program ends, where the launcher,
// told of the program's end before the keeper reaps it, or given the
// program as its subreaper, ends as the program did.
struct KeeperAttack {
    std::string name;
    std::string mode;  // the caller's
    std::string program;
    std::string out;
};

std::ostream &operator<<(std::ostream &out, const KeeperAttack &attack)
{
    return out << attack.name;
}

class LauncherKeeperAttacked : public testing::TestWithParam<KeeperAttack> {};

TEST_P(LauncherKeeperAttacked, TheRunEndsAsItsProgram)
{
    const KeeperAttack &attack = GetParam();
    const std::string program = attack.program == "CALLER" ? static_caller.path() : attack.program;
    std::vector<std::string> arguments = {attack.mode, path_of("schedinfo_emulate"), "--reply", "1 2 3 4 5", "--",
                                          program};
    if (attack.program == "CALLER") {
        arguments.insert(arguments.end(), {"call", "1"});
    }
    const ProcessResult result = run_program(shared_caller.path(), arguments, {"", {}, {}, 300});
    if (result.out == "no list of children here\n") {
        GTEST_SKIP() << "/proc lists no thread's children here (CONFIG_PROC_CHILDREN)";
    }
    EXPECT_EQ(result.out, attack.out) << result.err;
    EXPECT_EQ(result.status, 0);
}

INSTANTIATE_TEST_SUITE_P(Attacks, LauncherKeeperAttacked,
                         testing::Values(KeeperAttack{"StoppedAtTheStart", "keeper-stopped", "/bin/true",
                                                      "every run ended\n"},
                                         KeeperAttack{"KilledAsTheProgramEnds", "keeper-killed-at-end", "CALLER",
                                                      "every run ended as its program\n"}),
                         [](const auto &p) { return p.param.name; });

// A few copies of a standard signal sent to the job close together: the
// program gets them as it would alone, once or more (copies waiting at once
// are one) but never more often than they were sent; and a copy sent
// afterwards to the program's parent's process id alone (the launcher's, or
// the program's own alone) reaches it once. The launcher reads the first
// copy before the next comes, where its witness, which takes what waits for
// it only when asked, may hold both as one; and a copy that the witness
// still holds once the launcher has taken it for the group's would have the
// later one taken for the group's too. SIGUSR2 to the same process id marks
// the end of each: the launcher takes its waiting signals lowest first, and
// relays nothing of what came before after it.
class LauncherSignalCopies : public testing::TestWithParam<bool> {};

TEST_P(LauncherSignalCopies, ReachTheProgramAsAlone)
{
    const ScratchDir scratch;
    std::vector<std::string> command = {shared_caller.path(), "count-signals", scratch.file("")};
    if (GetParam()) {
        command = launched(command);
    }
    RunningProgram program(command.front(), {command.begin() + 1, command.end()});
    program.wait_for("ready pid=");
    const std::string usr1 = "got " + std::to_string(SIGUSR1) + " ";
    int marks = 0;
    // The program's count of SIGUSR1 once SIGUSR2 has come once more.
    const auto count_after_mark = [&] {
        program.signal(SIGUSR2);
        program.wait_for("got " + std::to_string(SIGUSR2) + " " + std::to_string(++marks) + "\n");
        const std::string out = program.output();
        const std::size_t at = out.rfind(usr1);
        return at == std::string::npos ? 0 : std::stoi(out.substr(at + usr1.size()));
    };
    int before = 0;
    for (int round = 0; round < 150; ++round) {
        const int copies = 2 + round % 2;
        const auto gap = std::chrono::microseconds(round % 3 == 0 ? 20 : 100);
        for (int copy = 0; copy < copies; ++copy) {
            program.signal_group(SIGUSR1);
            // (On the processor it runs on, while the launcher, on another,
            // takes the one before.)
            for (const auto start = std::chrono::steady_clock::now(); std::chrono::steady_clock::now() - start < gap;) {
            }
        }
        const int after_group = count_after_mark();
        if (after_group - before < 1 || after_group - before > copies) {
            ADD_FAILURE() << "round " << round << ": " << copies << " copies to the job arrived "
                          << after_group - before << " times";
            break;
        }
        program.signal(SIGUSR1);
        before = count_after_mark();
        if (before - after_group != 1) {
            ADD_FAILURE() << "round " << round << ": the copy to the parent's process id arrived "
                          << before - after_group << " times";
            break;
        }
    }
    std::ofstream(scratch.file("done")).flush();
    const ProcessResult result = program.finish();
    EXPECT_EQ(result.status, 0);
}

INSTANTIATE_TEST_SUITE_P(Ways, LauncherSignalCopies, testing::Bool(),
                         [](const auto &p) { return p.param ? "Launched" : "Alone"; });

// A launcher started from a thread of its parent's that then ends (as
// programs that start processes from threads do): the kernel tells the
// launcher by its death signal, though the parent lives on, and the
// program, which alone would have been that thread's child, is told as it
// would be (PR_SET_PDEATHSIG) or left alone, and ends as it would.
struct FromAThread {
    std::string name;
    std::vector<std::string> program;  // DIR: a folder of the test's own; CALLER: the caller
    std::string ended;
    bool told;
};

std::ostream &operator<<(std::ostream &out, const FromAThread &run)
{
    return out << run.name;
}

class LauncherParentThreadEnds : public testing::TestWithParam<std::tuple<FromAThread, bool>> {};

TEST_P(LauncherParentThreadEnds, AsItWouldAlone)
{
    const auto &[run, under_launcher] = GetParam();
    const ScratchDir scratch;
    std::vector<std::string> program = run.program;
    for (std::string &word : program) {
        word = word == "DIR" ? scratch.file("") : word == "CALLER" ? shared_caller.path() : word;
    }
    if (under_launcher) {
        program = launched(program);
    }
    std::vector<std::string> arguments = {"from-thread", scratch.file("")};
    arguments.insert(arguments.end(), program.begin(), program.end());
    const ProcessResult result = run_program(shared_caller.path(), arguments, {"", {}, {}, 90});
    EXPECT_EQ(result.out, run.ended) << result.err;
    EXPECT_EQ(access(scratch.file("told").c_str(), F_OK) == 0, run.told);
    EXPECT_EQ(result.status, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Programs, LauncherParentThreadEnds,
    testing::Combine(
        testing::Values(FromAThread{"Plain", {"/bin/sh", "-c", "sleep 0.6; exit 3"}, "exited 3\n", false},
                        FromAThread{"AsksForItsParentsDeath", {"CALLER", "death-signal", "DIR"}, "exited 0\n", true}),
        testing::Bool()),
    [](const auto &p) { return std::get<0>(p.param).name + (std::get<1>(p.param) ? "_Launched" : "_Alone"); });

INSTANTIATE_TEST_SUITE_P(
    Signals, LauncherParentSignalled,
    testing::Values(ToItsParent{"ChildSignalThenEnd", {"CALLER", "signal-parent", std::to_string(SIGCHLD)}, ""},
                    ToItsParent{"ChildSignalFromAShell", {"/bin/sh", "-c", "kill -CHLD $PPID"}, ""},
                    ToItsParent{"StopsItsParent", {"/bin/sh", "-c", "kill -STOP $PPID; echo ran"}, "ran\n"},
                    ToItsParent{"StopsItsParentAtOnce", {"CALLER", "signal-parent", std::to_string(SIGSTOP)}, ""},
                    ToItsParent{"KillsItsParent", {"/bin/sh", "-c", "kill -KILL $PPID; echo ran"}, "ran\n"},
                    ToItsParent{"KillsItsParentAtOnce", {"CALLER", "signal-parent", std::to_string(SIGKILL)}, ""}),
    [](const auto &p) { return p.param.name; });

// A real-time signal that the kernel sends the job for a file's readiness
// (the job's group its owner, by F_SETOWN and F_SETSIG), whose siginfo holds
// a descriptor and a band where others hold a sender and a value, reaches
// the program as often as it would alone: the witness tells it by those
// (it reached the program twice, once from the launcher).
TEST(LauncherSignalOfAFile, ReachesTheProgramAsAlone)
{
    const int number = SIGRTMIN + 1;
    const int writes = 10;
    const auto need = [](bool done, const std::string &what) {
        if (!done) {
            throw std::runtime_error(what + ": " + std::strerror(errno));
        }
    };
    const auto copies = [&](bool launched_too) {
        const ScratchDir scratch;
        std::vector<std::string> command = {shared_caller.path(), "count-signals", scratch.file("")};
        if (launched_too) {
            command = launched(command);
        }
        RunningProgram program(command.front(), {command.begin() + 1, command.end()});
        program.wait_for("ready pid=");
        int ends[2] = {-1, -1};
        need(pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0, "pipe2");
        need(fcntl(ends[0], F_SETOWN, -program.pid()) == 0 && fcntl(ends[0], F_SETSIG, number) == 0 &&
                 fcntl(ends[0], F_SETFL, O_ASYNC | O_NONBLOCK) == 0,
             "fcntl");
        char byte = 'x';
        for (int k = 0; k < writes; ++k) {
            need(write(ends[1], &byte, 1) == 1, "write");
            program.wait_for("got " + std::to_string(number) + " " + std::to_string(k + 1) + "\n");
            need(read(ends[0], &byte, 1) == 1, "read");
        }
        (void)close(ends[0]);
        (void)close(ends[1]);
        // (A copy more, relayed, comes right after the program's own.)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::ofstream(scratch.file("done")).flush();
        const ProcessResult result = program.finish();
        const std::string counted = " " + std::to_string(number) + "=";
        const std::size_t at = result.out.find(counted, result.out.find("counts:"));
        return at == std::string::npos ? 0 : std::stoi(result.out.substr(at + counted.size()));
    };
    const int alone = copies(false);
    EXPECT_GE(alone, writes);
    EXPECT_EQ(copies(true), alone);
}

// A burst of real-time signals, to the job and to the launcher's process id
// at once, reaches the program exactly as often as each was sent: the
// witness keeps every one the group got until the launcher asks about it.
TEST(LauncherSignalBurst, EachReachesTheProgramOnce)
{
    // As a user of its own, where the tests can make one: a queued signal
    // counts against its receiver's user, whose limit (ulimit -i) the other
    // processes of a shared user (root) can use up, and then the kernel
    // keeps real-time signals sent by kill as one, as standard ones.
    const OtherUser user;
    std::vector<std::string> command = user.prefix();
    command.insert(command.end(), {user.reachable(path_of("schedinfo_emulate")), "--reply", "1 2 3 4 5", "--",
                                   user.reachable(static_caller.path()), "count-signals", user.folder()});
    RunningProgram program(command.front(), {command.begin() + 1, command.end()});
    program.wait_for("ready pid=");
    const int burst = 1000;
    for (int k = 0; k < burst; ++k) {
        program.signal_group(SIGRTMIN);
        program.signal(SIGRTMIN + 1);
    }
    program.wait_for("got " + std::to_string(SIGRTMIN) + " " + std::to_string(burst) + "\n");
    program.wait_for("got " + std::to_string(SIGRTMIN + 1) + " " + std::to_string(burst) + "\n");
    std::ofstream(user.folder() + "done").flush();
    const ProcessResult result = program.finish();
    const std::string counts = "counts: " + std::to_string(SIGRTMIN) + "=" + std::to_string(burst) + " " +
                               std::to_string(SIGRTMIN + 1) + "=" + std::to_string(burst) + "\n";
    EXPECT_NE(result.out.find(counts), std::string::npos) << result.out.substr(result.out.find("counts:"));
    EXPECT_EQ(result.status, 0);
}

// A burst of a real-time signal to the job past the user's limit on queued
// signals (1000 here), where the kernel keeps the copies it cannot queue as
// one, with no sender, in each process apart: the program gets some of them,
// with their sender or without one, as it would alone, and none from the
// launcher, which takes a copy that the witness could not tell apart for the
// group's, with all that came with it. The copies sent to the launcher alone
// once the burst is over, by the burst's sender and by another, each reach
// the program: none is taken for a copy of the burst's that the witness kept
// where the launcher's twin was lost.
// (A burst of 500 fills the limit too, for the launcher, the witness and the
// program each get a copy of each, where the witness keeps more of them than
// the launcher gets.)
struct PastTheLimit {
    const char *name;
    bool launched;
    int burst;
};

class LauncherSignalPastTheLimit : public testing::TestWithParam<PastTheLimit> {};

TEST_P(LauncherSignalPastTheLimit, NoneIsRelayedAndLaterOnesAre)
{
    // As a user of its own where the tests can make one, whose count of
    // queued signals is this test's alone.
    const OtherUser user;
    std::vector<std::string> command = user.prefix();
    command.insert(command.end(), {"/usr/bin/prlimit", "--sigpending=1000"});
    if (GetParam().launched) {
        command.insert(command.end(), {user.reachable(path_of("schedinfo_emulate")), "--reply", "1 2 3 4 5", "--"});
    }
    command.insert(command.end(), {user.reachable(static_caller.path()), "count-senders", std::to_string(SIGRTMIN),
                                   std::to_string(getpid()), user.folder()});
    RunningProgram program(command.front(), {command.begin() + 1, command.end()});
    program.wait_for("ready\n");
    for (int k = 0; k < GetParam().burst; ++k) {
        program.signal_group(SIGRTMIN);
    }
    // Until the launcher (or the program alone) has taken what it was sent,
    // and nothing of the burst waits in any process of the user: the
    // witness, once the launcher has asked about the last copy it got, holds
    // no copy in the kernel's queue either.
    EXPECT_TRUE(within_ten_seconds(
        [&] { return !signal_waits(program.pid(), SIGRTMIN) && queued_signals(program.pid()) == 0; }));
    // And until the launcher, done with the last of them, waits for what
    // comes next (where this system shows where a process waits).
    if (GetParam().launched) {
        EXPECT_TRUE(within_ten_seconds([&] { return polls_for_ever(program.pid()).value_or(true); }));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::ofstream(user.folder() + "mark").flush();
    program.wait_for("at the mark: ");
    program.wait_for("\n");
    const int later = 20;
    for (int k = 0; k < later; ++k) {
        if (k % 2 == 0) {
            program.signal(SIGRTMIN);
        } else if (const pid_t other = fork(); other == 0) {
            (void)kill(program.pid(), SIGRTMIN);
            _exit(0);
        } else {
            ASSERT_GT(other, 0);
            (void)waitpid(other, nullptr, 0);
        }
    }
    std::ofstream(user.folder() + "done") << later << '\n';
    const ProcessResult result = program.finish();
    const std::size_t mark = result.out.find("at the mark: ");
    ASSERT_NE(mark, std::string::npos) << result.out;
    const std::string at_mark = result.out.substr(mark, result.out.find('\n', mark) - mark);
    const auto count_after = [](const std::string &text, const std::string &name) {
        const std::size_t at = text.find(name);
        return at == std::string::npos ? -1 : std::stoi(text.substr(at + name.size()));
    };
    EXPECT_GT(count_after(at_mark, "from PID "), 0) << at_mark;
    // Relayed, none (before the witness told copies it could not match
    // apart, 3 to 1000 were), but for a copy the kernel dropped for the
    // witness and queued for the launcher as another process took one in
    // between, which the manual names: one or two, in a few bursts in a
    // hundred on a busy machine.
    const int relayed = count_after(at_mark, "from others ");
    EXPECT_GE(relayed, 0) << at_mark;
    EXPECT_LE(relayed, GetParam().launched ? 2 : 0) << at_mark;
    // Each later copy at most once, and alone each exactly once. Launched,
    // some or all may be taken for copies of the burst's that the witness
    // still held, which the manual names: none on a quiet machine, but up to
    // all 20 under the address sanitizer in a busy suite, so their number is
    // not held here (the witness's forgetting is tried by hand, and by
    // tools/repeat).
    const int after = count_after(result.out, "after the mark ");
    EXPECT_LE(after, later) << result.out;
    EXPECT_GE(after, GetParam().launched ? 0 : later) << result.out;
    const std::size_t end = result.out.find("\nfrom PID ");
    ASSERT_NE(end, std::string::npos) << result.out;
    EXPECT_EQ(count_after(result.out.substr(end), "from others "), GetParam().launched ? relayed + after : later / 2)
        << result.out;
    EXPECT_EQ(result.status, 0);
}

INSTANTIATE_TEST_SUITE_P(Bursts, LauncherSignalPastTheLimit,
                         testing::Values(PastTheLimit{"Alone", false, 5000}, PastTheLimit{"Launched", true, 5000},
                                         PastTheLimit{"AloneFillingIt", false, 500},
                                         PastTheLimit{"LaunchedFillingIt", true, 500}),
                         [](const auto &p) { return p.param.name; });

// A program that asked to be told of its parent's death
// (PR_SET_PDEATHSIG) is told when whoever started the launcher dies, as it
// would be without the launcher.
class LauncherParentDeath : public testing::TestWithParam<bool> {};

TEST_P(LauncherParentDeath, ReachesTheProgram)
{
    const ScratchDir scratch;
    std::vector<std::string> program = {shared_caller.path(), "death-signal", scratch.file("")};
    if (GetParam()) {
        program = launched(program);
    }
    // A shell starts it and ends once it is ready.
    std::vector<std::string> arguments = {
        "-c", "\"$@\" >/dev/null 2>&1 & while [ ! -e \"$0\"/ready ]; do sleep 0.01; done", scratch.file("")};
    arguments.insert(arguments.end(), program.begin(), program.end());
    ProcessOptions options{};
    options.seconds_allowed = 30;
    const ProcessResult started = run_program("/bin/sh", arguments, options);
    ASSERT_EQ(started.status, 0) << started.err;
    const bool told = within_ten_seconds([&] { return access(scratch.file("told").c_str(), F_OK) == 0; });
    // The program, still waiting, is killed; by its id, once its command
    // line shows that the id is still its own.
    const pid_t waiting = static_cast<pid_t>(std::stol("0" + text_of(scratch.file("ready"))));
    if (!told && waiting > 0 &&
        text_of("/proc/" + std::to_string(waiting) + "/cmdline").find(scratch.file("")) != std::string::npos) {
        (void)kill(waiting, SIGKILL);
    }
    EXPECT_TRUE(told) << "the program was never told of its parent's death";
}

INSTANTIATE_TEST_SUITE_P(Ways, LauncherParentDeath, testing::Bool(),
                         [](const auto &p) { return p.param ? "Launched" : "Alone"; });

// The launcher's death signal, SIGRTMAX, sent on purpose by a parent that
// lives on, is no death: it reaches the program, which alone would have got
// it, and ends it, where it does not catch it.
class LauncherDeathSignalOnPurpose : public testing::TestWithParam<bool> {};

TEST_P(LauncherDeathSignalOnPurpose, ReachesTheProgram)
{
    const ScratchDir scratch;
    std::vector<std::string> program = {shared_caller.path(), "death-signal", scratch.file("")};
    if (GetParam()) {
        program = launched(program);
    }
    std::vector<std::string> arguments = {"-c",
                                          "\"$@\" & while [ ! -e \"$0\"/ready ]; do sleep 0.01; done; kill -" +
                                              std::to_string(SIGRTMAX) + " $!; wait $!; echo \"status $?\"",
                                          scratch.file("")};
    arguments.insert(arguments.end(), program.begin(), program.end());
    const ProcessResult result = run_program("/bin/sh", arguments, {"", {}, {}, 90});
    EXPECT_EQ(result.out, "status " + std::to_string(128 + SIGRTMAX) + "\n") << result.err;
    EXPECT_NE(access(scratch.file("told").c_str(), F_OK), 0) << "the program was told of a death that never came";
}

INSTANTIATE_TEST_SUITE_P(Ways, LauncherDeathSignalOnPurpose, testing::Bool(),
                         [](const auto &p) { return p.param ? "Launched" : "Alone"; });

// As the PID 1 of a namespace (a container whose entry point it is), a
// launcher whose program dies of a fault of its own dies of the same fault,
// as the program would as that PID 1; abort(3), which raises SIGABRT first,
// ends a PID 1 by the fault it makes last.
class LauncherAsInit : public testing::TestWithParam<std::string> {};

TEST_P(LauncherAsInit, DiesOfTheProgramsFault)
{
    if (const std::string why = missing_pid_namespace(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    std::vector<std::string> ended;
    for (const bool under_launcher : {false, true}) {
        // The static caller, which no sanitizer's handler of faults stands
        // in front of.
        std::vector<std::string> program = {static_caller.path(), "fault", GetParam()};
        if (under_launcher) {
            program = launched(program);
        }
        std::vector<std::string> arguments = {"wait-status", "/usr/bin/unshare", "--pid", "--fork", "--mount-proc"};
        arguments.insert(arguments.end(), program.begin(), program.end());
        const ProcessResult result = run_program(shared_caller.path(), arguments, {"", {}, {}, 30});
        ASSERT_EQ(result.status, 0) << result.err;
        ended.push_back(result.out);
    }
    EXPECT_EQ(ended[1], ended[0]);
    EXPECT_NE(ended[0].find("killed by SIG"), std::string::npos) << ended[0];
}

INSTANTIATE_TEST_SUITE_P(Faults, LauncherAsInit, testing::Values("segv", "abort", "fpe", "ill", "bus"),
                         [](const auto &p) { return p.param; });

// Answers held for good by their callers (reply areas that a userfaultfd
// never fills in), more of them than any fixed number of threads: the next
// call is answered all the same.
TEST(LauncherHeldAnswers, TheNextCallIsStillAnswered)
{
    const std::vector<std::string> command = launched({shared_caller.path(), "held-areas", "24"});
    const ProcessResult result = run_program(command.front(), {command.begin() + 1, command.end()}, {"", {}, {}, 60});
    if (result.out == "no userfaultfd here\n") {
        GTEST_SKIP() << "userfaultfd is not allowed here";
    }
    EXPECT_EQ(result.out, "held 24; the next call answered\n") << result.err;
    EXPECT_EQ(result.status, 0);
}

// The keeper, which sends its launcher SIGCONT as the program goes on or
// ends, signals it by its pidfd: once the launcher is gone and its process
// id another's (here a stopped process that takes it, in a PID namespace of
// the test's own), that other is left alone.
TEST(LauncherPidReuse, TheKeeperSignalsNoStranger)
{
    if (const std::string why = missing_pid_namespace(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const ProcessResult result =
        run_program("/usr/bin/unshare",
                    {"--pid", "--fork", "--mount-proc", shared_caller.path(), "stranger-at-launcher",
                     path_of("schedinfo_emulate"), shared_caller.path()},
                    {"", {}, {}, 60});
    if (result.out.find("cannot set the stage") != std::string::npos) {
        GTEST_SKIP() << "cannot choose the next process id here";
    }
    EXPECT_EQ(result.out, "stranger left alone\n") << result.err;
    EXPECT_EQ(result.status, 0);
}

}  // namespace
