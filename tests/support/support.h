// What the tests share: running a program as a process and collecting what it
// wrote; where the tree under test keeps its programs; folders of a test's
// own; the fault library's reports; the binutils that read built files.
//
// Every program is tested the way a user meets it: bytes in, bytes out, and
// an exit status. Nothing here depends on the test framework: what goes
// wrong is thrown as an exception, which fails the test that asked.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

// Running programs.

struct ProcessResult {
    std::string out;
    std::string err;
    // The exit status, or 128 + the signal number when a signal ended it.
    int status = -1;
};

struct ProcessOptions {
    std::string input;
    // "NAME=value" entries added to (or replacing in) the test's environment.
    std::vector<std::string> env;
    // The folder it starts in; the test's own when empty.
    std::string folder{};
    // A program still running after this many seconds is killed (and its
    // status then says so), so that a program that hangs fails its test
    // instead of stalling the suite; 0: no limit.
    int seconds_allowed = 0;
};

// Where a program runs, from its first instruction on: in a cgroup's folder
// (none when empty); and whether it holds one processor, running on that one
// alone at a real-time priority (first in, first out), so that the threads it
// starts wait for the processor until its main thread blocks.
struct Confinement {
    std::string cgroup;
    bool hold_processor;
};

ProcessResult run_program(const std::string &path, const std::vector<std::string> &args,
                          const ProcessOptions &options = {}, const Confinement &confinement = {"", false});

// A program left running while the test acts on it: its output (standard
// output and error together) read as it comes, signals sent to it or to its
// process group, which it leads. On a terminal of its own when asked: a
// pseudo-terminal of which it leads the session and the foreground process
// group, so that a control character typed there signals the group as a
// terminal does.
class RunningProgram {
public:
    RunningProgram(const std::string &path, const std::vector<std::string> &args, bool on_terminal = false);
    ~RunningProgram();
    RunningProgram(const RunningProgram &) = delete;
    RunningProgram &operator=(const RunningProgram &) = delete;
    RunningProgram(RunningProgram &&) = delete;
    RunningProgram &operator=(RunningProgram &&) = delete;

    // Reads its output until it holds text; an error when the output ends,
    // or a minute passes, without it.
    void wait_for(const std::string &text);
    // Reads its output to the end, which it may reach while the program
    // still runs; an error when this many seconds pass first.
    void wait_for_end(int seconds = 60);
    void signal(int number) const;
    void signal_group(int number) const;
    // Keys typed at its terminal.
    void type(const std::string &keys) const;
    // Its terminal hangs up, as when the terminal's window closes.
    void hang_up();
    // What it wrote so far.
    const std::string &output() const { return out_; }
    // Its process id, until finish() has reaped it.
    int pid() const { return pid_; }
    // Its output to the end (without a terminal's carriage returns) and its
    // status, once it has ended.
    ProcessResult finish();

private:
    // Reads what is there, waiting at most `milliseconds`; false at the end.
    bool read_some(int milliseconds);

    int pid_ = -1;
    int output_ = -1;
    bool terminal_ = false;
    std::string out_;
};

// The tree under test. Every build tree with tests writes tests/tree.txt: one
// "name=value" line for each program, library and tool of its flavour, and a
// few settings. The driver reads the file that TEST_TREE names, or else its
// own tree's, so one driver, built once, can test the programs of any tree:
// the plain, the sanitized, the clang-built.

// The path of a program, library or tool of the tree under test; one the tree
// does not name is an error.
const std::string &path_of(const std::string &name);

// A setting of the tree under test, or "" when the tree has none by that name.
std::string tree_setting(const std::string &name);

// A folder of one test's own for the files it makes, removed with everything
// in it when the test ends, whether it passed or failed.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;
    ScratchDir(ScratchDir &&) = delete;
    ScratchDir &operator=(ScratchDir &&) = delete;

    // The path of a file called name in the folder.
    std::string file(const std::string &name) const;

private:
    std::string path_;
};

// A cgroup of one test's own under the machine's pids controller (cgroup v1
// or v2, whichever can be written), with pids.max set: the kernel itself then
// refuses a program in it more tasks. Removed when the test ends, whether it
// passed or failed.
class PidsCgroup {
public:
    explicit PidsCgroup(int most_tasks);
    ~PidsCgroup();
    PidsCgroup(const PidsCgroup &) = delete;
    PidsCgroup &operator=(const PidsCgroup &) = delete;
    PidsCgroup(PidsCgroup &&) = delete;
    PidsCgroup &operator=(PidsCgroup &&) = delete;

    // The cgroup's folder, or "" when none could be made.
    const std::string &path() const { return path_; }
    // Why a program cannot be run at the limit here: no cgroup could be made,
    // or it cannot hold a processor (see Confinement; a real-time priority
    // takes a privilege that containers may withhold). "" when it can.
    std::string why_unusable() const;
    // How often the kernel has refused a task in it for the limit.
    long refusals() const;

private:
    std::string path_;
    std::string problem_;
};

// The preloaded fault library (tests/faults): the counters it writes when the
// program under test exits, and the environment that sets it up.

// name -> value, from the report's one line of name=value pairs. A report
// that was never written is an error, and so is asking the map (with at())
// for a count it does not hold: "no report" never reads as zero.
std::map<std::string, long> read_fault_report(const std::string &path);

// The environment that preloads the fault library into a program (sanitized
// or not) and has it report to report_path, plus the given fault settings.
std::vector<std::string> fault_environment(const std::string &report_path, const std::vector<std::string> &faults);

// The binutils that read built and installed files, by their names in the
// tree under test ("readelf", "nm", "objdump").

// What the tool prints for args, in the C locale; a tool that fails is an
// error.
std::string tool(const std::string &name, const std::vector<std::string> &args);

// The symbols that nm lists for args, as "type name" without versions:
// "T procsched", "U syscall".
std::set<std::string> symbols(const std::vector<std::string> &args);

// A user of one test's own, to run programs without privileges: a user id
// that no process has (not the shared nobody, whose other processes would
// count against a limit set for it) and that names nobody, and a folder it
// can reach, into which the test copies what that user runs (the tree under
// test may lie in a folder that only its owner may enter). Taken through
// setpriv when the tests run as root; a test run by a user without
// privileges is that user already, and runs its programs as they are.
class OtherUser {
public:
    OtherUser();
    OtherUser(const OtherUser &) = delete;
    OtherUser &operator=(const OtherUser &) = delete;
    OtherUser(OtherUser &&) = delete;
    OtherUser &operator=(OtherUser &&) = delete;

    // The words that run a command as the user (empty when the tests run as
    // a user without privileges already); in a coverage build they also
    // send the counts that its programs write to a folder the user may
    // write, so that their standard error is what it would be elsewhere.
    const std::vector<std::string> &prefix() const { return prefix_; }
    // The user id the command runs as.
    int id() const { return id_; }
    // A copy of the program at path that the user may run (path itself when
    // no copy is needed).
    std::string reachable(const std::string &path) const;
    // Whether some process runs as the user still.
    bool has_processes() const;
    // A folder the user may read, which the test may write (the test's
    // own when no user was made).
    std::string folder() const { return folder_.file(""); }

private:
    ScratchDir folder_;
    std::vector<std::string> prefix_;
    int id_;
};
