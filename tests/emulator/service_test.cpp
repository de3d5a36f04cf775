// The emulated call 377 through both ways in, the preloaded
// libschedinfo_emulator.so and the launcher schedinfo-emulate, for unchanged
// callers of procsched (linked with the shared library, with the object, and
// for the launcher statically): what the settings and scripts ask for is
// what they get, the same either way; the log shows what they asked; a bad
// reply area fails as the kernel fails it; bad settings stop them before
// they run; files named relatively stay where they were named; and every
// other system call is left alone. This is procsched's one emulation: its
// contract (the record written on success alone, any other status passed
// back unchanged, every selector passed on, callers at once each with its
// own reply) is tested through it.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "emulator/ways_in.h"
#include "support.h"

namespace {

// A test's name from its way in, its caller and its case.
const auto three_part_name = [](const auto &p) {
    return std::get<0>(p.param).name + "_" + std::get<1>(p.param).name + "_" + std::get<2>(p.param).name;
};

struct Answer {
    std::string name;
    std::vector<std::string> settings;
    std::string selector;
    std::string out;
};

std::ostream &operator<<(std::ostream &out, const Answer &answer)
{
    return out << answer.name;
}

class EmulatedCall : public testing::TestWithParam<std::tuple<WayIn, Caller, Answer>> {};

TEST_P(EmulatedCall, CallerSeesWhatTheSettingsAskFor)
{
    const auto &[way, caller, answer] = GetParam();
    const ProcessResult result = run_emulated(way, caller.path(), {"call", answer.selector}, answer.settings);
    EXPECT_EQ(result.out, answer.out);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
}

// Without either way in, the settings are only words in the environment:
// the kernel answers, whatever the caller's linking.
TEST(StockKernel, SettingsAloneChangeNothing)
{
    for (const Caller &caller : {shared_caller, object_caller, static_caller}) {
        SCOPED_TRACE(caller.name);
        const ProcessResult result =
            run_program(caller.path(), {"call", "0"}, {"", {"SCHEDINFO_EMULATE_REPLY=1 2 3 4 5"}});
        EXPECT_EQ(result.out, failed("ENOSYS"));
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);
    }
}

const std::string top_bits_reply = "0 1 0x8000000000000000 18446744073709551615 0XFfFfFfFfFfFfFfFe";
const std::string top_bits_words =
    "status=0 errno=0 words=0 0x1 0x8000000000000000 0xffffffffffffffff 0xfffffffffffffffe guard=intact\n";

const Answer answers[] = {
    Answer{"ReplyWordForWord", {"SCHEDINFO_EMULATE_REPLY=" + top_bits_reply}, "7", top_bits_words},
    Answer{"ReplyForAnySelector", {"SCHEDINFO_EMULATE_REPLY=\t" + top_bits_reply + " "}, "-2147483648", top_bits_words},
    Answer{"ReplyDecimalWithLeadingZeros",
           {"SCHEDINFO_EMULATE_REPLY=010 2 3 4 5"},
           "0",
           "status=0 errno=0 words=0xa 0x2 0x3 0x4 0x5 guard=intact\n"},
    Answer{"ErrorByName", {"SCHEDINFO_EMULATE_ERRNO=EPERM"}, "1", failed("EPERM")},
    Answer{"ErrorByLateName", {"SCHEDINFO_EMULATE_ERRNO=EHWPOISON"}, "1", failed("EHWPOISON")},
    Answer{"ErrorByAlias", {"SCHEDINFO_EMULATE_ERRNO=EWOULDBLOCK"}, "1", failed("EAGAIN")},
    Answer{"ErrorByNumber", {"SCHEDINFO_EMULATE_ERRNO=13"}, "1", failed("EACCES")},
    Answer{"InertWithoutSettings", {}, "0", failed("ENOSYS")},
    Answer{"InertWithEmptySettings",
           {"SCHEDINFO_EMULATE_REPLY=", "SCHEDINFO_EMULATE_ERRNO=", "SCHEDINFO_EMULATE_SCRIPT="},
           "0",
           failed("ENOSYS")}};

INSTANTIATE_TEST_SUITE_P(Preloaded, EmulatedCall,
                         testing::Combine(testing::Values(preload), testing::ValuesIn(dynamic_callers),
                                          testing::ValuesIn(answers)),
                         three_part_name);
// The launcher answers from outside the process, however it was linked: one
// caller shows it.
INSTANTIATE_TEST_SUITE_P(Launched, EmulatedCall,
                         testing::Combine(testing::Values(launcher), testing::Values(shared_caller),
                                          testing::ValuesIn(answers)),
                         three_part_name);

// A script, the calls made under it (one selector each, in order), and what
// the caller and the log show.
struct Scripted {
    std::string name;
    std::string script;
    std::vector<std::string> selectors;
    std::string out;
    std::string log;
};

std::ostream &operator<<(std::ostream &out, const Scripted &scripted)
{
    return out << scripted.name;
}

class ScriptedService : public testing::TestWithParam<std::tuple<WayIn, Caller, Scripted>> {};

TEST_P(ScriptedService, AnswersByTheRulesAndLogsEveryCall)
{
    const auto &[way, caller, scripted] = GetParam();
    const ScratchDir scratch;
    const std::string script = scratch.file("calls.script");
    const std::string log = scratch.file("calls.log");
    std::ofstream(script) << scripted.script;
    std::vector<std::string> args{"call"};
    args.insert(args.end(), scripted.selectors.begin(), scripted.selectors.end());
    const ProcessResult result =
        run_emulated(way, caller.path(), args, {"SCHEDINFO_EMULATE_SCRIPT=" + script, "SCHEDINFO_EMULATE_LOG=" + log});
    EXPECT_EQ(result.out, scripted.out);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(text_of(log), as_seen(way, scripted.log));
}

const Scripted scripts[] = {
    // The caller's test that the callers' guide and the manual page show.
    Scripted{"ShownToCallers",
             "# selector 5 has a record of its own\n5   reply 1 2 3 0x10 0xffffffffffffffff\n"
             "# the first call for any other selector fails, the next succeeds\n*   errno EAGAIN  x1\n"
             "*   reply 9 9 9 9 9  x1\n# and then the service answers with a status\n*   status 7\n",
             {"5", "1", "1", "1"},
             replied("0x1 0x2 0x3 0x10 0xffffffffffffffff") + failed("EAGAIN") + replied("0x9 0x9 0x9 0x9 0x9") +
                 returned("7"),
             "5 0 0\n1 -1 11\n1 0 0\n1 7 0\n"},
    Scripted{"PerSelectorReplies",
             "5 reply 1 2 3 0x10 0xffffffffffffffff\n-1 reply 9 8 7 6 5\n",
             {"5", "-1", "6", "5"},
             replied("0x1 0x2 0x3 0x10 0xffffffffffffffff") + replied("0x9 0x8 0x7 0x6 0x5") + failed("ENOSYS") +
                 replied("0x1 0x2 0x3 0x10 0xffffffffffffffff"),
             "5 0 0\n-1 0 0\n6 @KERNEL@\n5 0 0\n"},
    Scripted{"FailureThenSuccess",
             "# the first two calls fail, the next succeed\n*  errno EAGAIN  x2\n*  reply 1 2 3 4 5\n",
             {"3", "3", "3", "4"},
             failed("EAGAIN") + failed("EAGAIN") + replied("0x1 0x2 0x3 0x4 0x5") + replied("0x1 0x2 0x3 0x4 0x5"),
             "3 -1 11\n3 -1 11\n3 0 0\n4 0 0\n"},
    Scripted{"UsedUpRulesLeaveTheCallToTheKernel",
             "7 reply 1 1 1 1 1 x1\n7 status 3 x1\n",
             {"7", "7", "7"},
             replied("0x1 0x1 0x1 0x1 0x1") + returned("3") + failed("ENOSYS"),
             "7 0 0\n7 3 0\n7 @KERNEL@\n"},
    // Whatever the service returns besides 0 comes back unchanged and
    // leaves the record alone: errors, positive statuses, and values
    // that the C library does not take for errors. A status from
    // -4095 to -1 is how a kernel returns an error: the caller sees
    // -1 and errno -N, as from a real service.
    Scripted{"AnyOtherStatusLeavesTheRecordAlone",
             "1 errno EINVAL\n2 errno EPERM\n3 errno EFAULT\n4 errno 4095\n5 status 1\n6 status 7\n"
             "7 status 0x7fffffffffffffff\n8 status -4096\n9 status -1\n10 status -4095\n"
             "11 status 0x8000000000000000\n12 status 0xfffffffffffffff5\n",
             {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12"},
             failed("EINVAL") + failed("EPERM") + failed("EFAULT") + failed("?") + returned("1") + returned("7") +
                 returned("9223372036854775807") + returned("-4096") + failed("EPERM") + failed("?") +
                 returned("-9223372036854775808") + failed("EAGAIN"),
             "1 -1 22\n2 -1 1\n3 -1 14\n4 -1 4095\n5 1 0\n6 7 0\n7 9223372036854775807 0\n8 -4096 0\n"
             "9 -1 1\n10 -1 4095\n11 -9223372036854775808 0\n12 -1 11\n"},
    // Every 32-bit selector reaches the service as it was passed.
    Scripted{"SelectorsReachTheServiceUnchanged",
             "* reply 1 2 3 4 5\n",
             {"0", "1", "-1", "377", "2147483647", "-2147483648"},
             replied("0x1 0x2 0x3 0x4 0x5") + replied("0x1 0x2 0x3 0x4 0x5") + replied("0x1 0x2 0x3 0x4 0x5") +
                 replied("0x1 0x2 0x3 0x4 0x5") + replied("0x1 0x2 0x3 0x4 0x5") + replied("0x1 0x2 0x3 0x4 0x5"),
             "0 0 0\n1 0 0\n-1 0 0\n377 0 0\n2147483647 0 0\n-2147483648 0 0\n"},
    Scripted{"SelectorsInEveryNotation",
             "0xffffffff status 1\n-2147483648 status 2\n0x7FFFFFFF status 3\n+5 status 4\n",
             {"-1", "0x80000000", "2147483647", "5"},
             returned("1") + returned("2") + returned("3") + returned("4"),
             "-1 1 0\n-2147483648 2 0\n2147483647 3 0\n5 4 0\n"},
    Scripted{"BlanksCommentsAndWindowsLineEnds",
             "\n   # a comment\n\t\n\t2\treply\t1 2 3 4 5\t\r\n  * errno  ENOENT  \r\n",
             {"2", "9"},
             replied("0x1 0x2 0x3 0x4 0x5") + failed("ENOENT"),
             "2 0 0\n9 -1 2\n"},
    Scripted{"OnlyCommentsLeaveEveryCallToTheKernel", "# nothing here\n", {"1"}, failed("ENOSYS"), "1 @KERNEL@\n"}};

INSTANTIATE_TEST_SUITE_P(Preloaded, ScriptedService,
                         testing::Combine(testing::Values(preload), testing::ValuesIn(dynamic_callers),
                                          testing::ValuesIn(scripts)),
                         three_part_name);
// The launcher answers from outside the process, however it was linked: one
// caller shows it.
INSTANTIATE_TEST_SUITE_P(Launched, ScriptedService,
                         testing::Combine(testing::Values(launcher), testing::Values(shared_caller),
                                          testing::ValuesIn(scripts)),
                         three_part_name);

class Emulator : public testing::TestWithParam<std::tuple<WayIn, Caller>> {
protected:
    ScratchDir scratch;
    std::string script = scratch.file("calls.script");
    std::string log = scratch.file("calls.log");

    const WayIn &way() const { return std::get<0>(GetParam()); }
    const std::string &caller() const { return std::get<1>(GetParam()).path(); }

    // Runs the caller's `threads` mode under a script and the log; returns
    // what each thread got, by thread.
    std::vector<std::string> threads(const std::string &rules, int count, int calls)
    {
        std::ofstream(script) << rules;
        const ProcessResult result =
            run_emulated(way(), caller(), {"threads", std::to_string(count), std::to_string(calls)},
                         {"SCHEDINFO_EMULATE_SCRIPT=" + script, "SCHEDINFO_EMULATE_LOG=" + log});
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);
        std::vector<std::string> lines;
        std::istringstream in(result.out);
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }

    // The log's lines, counted.
    std::map<std::string, int> logged()
    {
        std::map<std::string, int> lines;
        std::istringstream in(text_of(log));
        for (std::string line; std::getline(in, line);) {
            ++lines[line];
        }
        return lines;
    }
};

const std::string words_12345 = "words=0x1 0x2 0x3 0x4 0x5";

TEST_P(Emulator, CountedRulesAnswerExactlyTheirCallsWhenThreadsCallAtOnce)
{
    const auto got = threads("* reply 1 2 3 4 5 x5000\n* errno EBUSY\n", 8, 1000);
    ASSERT_EQ(got.size(), 8U);
    long replies = 0;
    long busy = 0;
    for (std::size_t t = 0; t < got.size(); ++t) {
        // "t: N x OUTCOME; M x OUTCOME"
        std::istringstream fields(got[t].substr(got[t].find(':') + 1));
        for (std::string part; std::getline(fields, part, ';');) {
            std::istringstream counted(part);
            long count = 0;
            std::string times;
            std::string outcome;
            counted >> count >> times;
            std::getline(counted >> std::ws, outcome);
            if (outcome == "status=0 errno=0 " + words_12345) {
                replies += count;
            } else if (outcome == "status=-1 errno=EBUSY words=0 0 0 0 0") {
                busy += count;
            } else {
                ADD_FAILURE() << "thread " << t << " got " << outcome;
            }
        }
    }
    EXPECT_EQ(replies, 5000);
    EXPECT_EQ(busy, 3000);
    // One whole line per call, from every thread: none torn or interleaved.
    long logged_replies = 0;
    long logged_busy = 0;
    for (const auto &[line, count] : logged()) {
        const auto space = line.find(' ');
        const std::string answer = line.substr(space + 1);
        EXPECT_TRUE(std::stoi(line.substr(0, space)) < 8 && (answer == "0 0" || answer == "-1 16")) << line;
        (answer == "0 0" ? logged_replies : logged_busy) += count;
    }
    EXPECT_EQ(logged_replies, 5000);
    EXPECT_EQ(logged_busy, 3000);
}

TEST_P(Emulator, CallersAtOnceEachGetTheReplyForTheirSelector)
{
    std::string rules;
    std::vector<std::string> expected;
    for (int t = 0; t < 8; ++t) {
        const std::string word = std::to_string(t * 1000);
        rules += std::to_string(t) + " reply " + word + " 1 2 3 " + word + "\n";
        std::ostringstream line;
        line << t << ": 1000 x status=0 errno=0 words=" << std::hex << std::showbase << t * 1000 << " 0x1 0x2 0x3 "
             << t * 1000;
        expected.push_back(line.str());
    }
    EXPECT_EQ(threads(rules, 8, 1000), expected);
}

TEST_P(Emulator, NullRecordIsRefusedBeforeTheService)
{
    const ProcessResult result = run_emulated(way(), caller(), {"null", "1"},
                                              {"SCHEDINFO_EMULATE_REPLY=1 2 3 4 5", "SCHEDINFO_EMULATE_LOG=" + log});
    EXPECT_EQ(result.out, "status=-14 errno=12345\n");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(text_of(log), "") << "the call reached the service";
}

TEST_P(Emulator, LogAloneShowsEveryCall)
{
    const ProcessResult result = run_emulated(way(), caller(), {"call", "0", "-7"}, {"SCHEDINFO_EMULATE_LOG=" + log});
    EXPECT_EQ(result.out, failed("ENOSYS") + failed("ENOSYS"));
    EXPECT_EQ(text_of(log), as_seen(way(), "0 @KERNEL@\n-7 @KERNEL@\n"));
}

TEST_P(Emulator, OtherSystemCallsGoToTheKernel)
{
    std::ofstream(script) << "* reply 1 2 3 4 5\n";
    for (const std::string &setting :
         {std::string("SCHEDINFO_EMULATE_REPLY=1 2 3 4 5"), std::string("SCHEDINFO_EMULATE_ERRNO=ENOSYS"),
          "SCHEDINFO_EMULATE_SCRIPT=" + script}) {
        SCOPED_TRACE(setting);
        const ProcessResult result =
            run_emulated(way(), caller(), {"syscalls"}, {setting, "SCHEDINFO_EMULATE_LOG=" + log});
        EXPECT_EQ(result.out, "write through syscall\ngetpid=same write=whole\nmmap at an offset=the page asked for\n");
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);
    }
    EXPECT_EQ(text_of(log), "") << "only call 377 is logged";
}

// The C library's syscall() may be called from a signal handler; so may the
// emulated call, even as a thread's first, in a handler that interrupted
// malloc (the caller ends itself after 30 s if a call hangs).
TEST_P(Emulator, FirstCallOfAThreadFromASignalHandler)
{
    ProcessOptions options;
    options.seconds_allowed = 60;
    const ProcessResult result =
        run_emulated(way(), caller(), {"handler-calls", "20"}, {"SCHEDINFO_EMULATE_REPLY=1 2 3 4 5"}, options);
    EXPECT_EQ(result.out, "20 of 20 first calls from a handler: status=0 first=0x1\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
}

std::string way_and_caller(const testing::TestParamInfo<std::tuple<WayIn, Caller>> &p)
{
    return std::get<0>(p.param).name + "_" + std::get<1>(p.param).name;
}

INSTANTIATE_TEST_SUITE_P(Preloaded, Emulator,
                         testing::Combine(testing::Values(preload), testing::ValuesIn(dynamic_callers)),
                         way_and_caller);
INSTANTIATE_TEST_SUITE_P(Launched, Emulator,
                         testing::Combine(testing::Values(launcher), testing::Values(shared_caller, static_caller)),
                         way_and_caller);

// A reply area that cannot be written, handed to the call directly: the
// kernel answers -1 with EFAULT, having written what it could, and the
// program goes on; so must the emulator. Also from a coroutine, whose stack
// is none of the thread's; and for areas that a function which has returned
// left below the caller's stack pointer, where the preload's own frames
// run: a kernel writes those and returns.
struct Area {
    std::string mode;
    std::string kind;
    std::string out;
};

std::ostream &operator<<(std::ostream &out, const Area &area)
{
    return out << area.mode << " " << area.kind;
}

class ReplyArea : public testing::TestWithParam<std::tuple<WayIn, Caller, Area>> {};

TEST_P(ReplyArea, FailsWithEfaultWhereTheKernelWould)
{
    const auto &[way, caller, area] = GetParam();
    const ProcessResult result =
        run_emulated(way, caller.path(), {area.mode, area.kind}, {"SCHEDINFO_EMULATE_REPLY=1 2 3 4 5"});
    EXPECT_EQ(result.out, area.out);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
}

const Area areas[] = {
    {"raw", "null", "status=-1 errno=EFAULT and on\n"},
    {"raw", "readonly", "status=-1 errno=EFAULT and on\n"},
    {"raw", "unmapped", "status=-1 errno=EFAULT and on\n"},
    // Five words on a mapped page, the rest of the 88 bytes on one taken
    // away.
    {"raw", "partly", "status=-1 errno=EFAULT first=0x1 fifth=0x5 and on\n"},
    {"raw", "wrapping", "status=-1 errno=EFAULT and on\n"},
    {"raw", "stack", "status=0 errno=0 first=0x1 fifth=0x5 and on\n"},
    {"raw", "static", "status=0 errno=0 first=0x1 fifth=0x5 and on\n"},
    {"raw", "dangling",
     "11 words below: status=0 errno=0\n16 words below: status=0 errno=0\n64 words below: status=0 errno=0\n"
     "512 words below: status=0 errno=0\n4096 words below: status=0 errno=0\nand on\n"},
    {"fiber", "unmapped", "status=-1 errno=EFAULT and on\n"},
    {"fiber", "stack", "status=0 errno=0 first=0x1 fifth=0x5 and on\n"},
};

std::string area_name(const testing::TestParamInfo<std::tuple<WayIn, Caller, Area>> &p)
{
    return std::get<0>(p.param).name + "_" + std::get<1>(p.param).name + "_" + std::get<2>(p.param).mode + "_" +
           std::get<2>(p.param).kind;
}

INSTANTIATE_TEST_SUITE_P(Preloaded, ReplyArea,
                         testing::Combine(testing::Values(preload), testing::ValuesIn(dynamic_callers),
                                          testing::ValuesIn(areas)),
                         area_name);
// Where a sandbox forbids process_vm_writev, the preload has the kernel copy
// the reply through a pipe: the same answers, EFAULT included.
INSTANTIATE_TEST_SUITE_P(PreloadedWithoutProcessVmWritev, ReplyArea,
                         testing::Combine(testing::Values(preload_without_process_vm_writev),
                                          testing::Values(shared_caller), testing::ValuesIn(areas)),
                         area_name);
INSTANTIATE_TEST_SUITE_P(Launched, ReplyArea,
                         testing::Combine(testing::Values(launcher), testing::Values(shared_caller),
                                          testing::ValuesIn(areas)),
                         area_name);

// A file-size limit on the log loses lines, never an answer, and leaves no
// torn line: under 40 bytes, six whole lines of six. The limit is the
// program's under the preload, which writes the log from inside it, and the
// launcher's under the launcher.
class LogUnderALimit : public testing::TestWithParam<WayIn> {};

TEST_P(LogUnderALimit, LosesLinesNeverAnswers)
{
    const WayIn &way = GetParam();
    const ScratchDir scratch;
    const std::string log = scratch.file("calls.log");
    std::vector<std::string> calls{"call"};
    calls.insert(calls.end(), 10, "1");
    std::vector<std::string> args{"limit-fsize", "40"};
    ProcessOptions options;
    if (way.launcher) {
        args.insert(args.end(), {path_of("schedinfo_emulate"), "--reply", "1 2 3 4 5", "--log", log, "--"});
    } else {
        options.env = {"LD_PRELOAD=" + path_of("schedinfo_emulator"), "ASAN_OPTIONS=verify_asan_link_order=0",
                       "SCHEDINFO_EMULATE_REPLY=1 2 3 4 5", "SCHEDINFO_EMULATE_LOG=" + log};
    }
    args.push_back(shared_caller.path());
    args.insert(args.end(), calls.begin() + 0, calls.end());
    const ProcessResult result = run_program(shared_caller.path(), args, options);
    std::string replies;
    for (int k = 0; k < 10; ++k) {
        replies += replied("0x1 0x2 0x3 0x4 0x5");
    }
    EXPECT_EQ(result.out, replies);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(text_of(log), "1 0 0\n1 0 0\n1 0 0\n1 0 0\n1 0 0\n1 0 0\n");
}

INSTANTIATE_TEST_SUITE_P(BothWays, LogUnderALimit, testing::ValuesIn(both_ways),
                         [](const auto &p) { return p.param.name; });

// A variable that begins as the preload's settings do but is none of them
// is a setting misspelt: the preload stops the program, naming it and the
// settings, rather than leave the calls to the kernel without a word.
TEST(PreloadSettings, AMisspeltSettingStopsTheProgram)
{
    for (const std::string &variable :
         {std::string("SCHEDINFO_EMULATE_REPLAY=1 2 3 4 5"), std::string("SCHEDINFO_EMULATE_="),
          std::string("SCHEDINFO_EMULATE_LOGFILE=x")}) {
        SCOPED_TRACE(variable);
        const ProcessResult result =
            run_emulated(preload, shared_caller.path(), {"call", "1"}, {variable, "SCHEDINFO_EMULATE_ERRNO=EPERM"});
        const std::string name = variable.substr(0, variable.find('='));
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "libschedinfo_emulator: \"" + name +
                                  "\" is not one of the emulator's settings, which are SCHEDINFO_EMULATE_REPLY, "
                                  "SCHEDINFO_EMULATE_ERRNO, SCHEDINFO_EMULATE_SCRIPT and SCHEDINFO_EMULATE_LOG\n");
        EXPECT_EQ(result.status, 127);
    }
}

// Files named relatively, and files that change while the program runs: a
// run's folder is SCRATCH, holding calls.script and a folder sub/; settings,
// arguments and files name paths relative to it, @DIR@ standing for it.
struct FilesCase {
    std::string name;
    std::vector<std::string> settings;
    std::string script;
    std::vector<std::string> args;
    std::string out;
    std::map<std::string, std::string> files;  // path -> what it holds afterwards
    // What the launcher leaves in them where it differs.
    std::map<std::string, std::string> launcher_files = {};
};

std::ostream &operator<<(std::ostream &out, const FilesCase &files)
{
    return out << files.name;
}

class FilesOfTheRun : public testing::TestWithParam<std::tuple<WayIn, Caller, FilesCase>> {};

std::string with_folder(std::string text, const std::string &folder)
{
    for (auto at = text.find("@DIR@"); at != std::string::npos; at = text.find("@DIR@", at)) {
        text.replace(at, 5, folder);
    }
    return text;
}

TEST_P(FilesOfTheRun, StayWhereTheyWereNamed)
{
    const auto &[way, caller, files] = GetParam();
    const ScratchDir scratch;
    const std::string folder = scratch.file("");
    ASSERT_EQ(mkdir(scratch.file("sub").c_str(), 0755), 0);
    std::ofstream(scratch.file("calls.script")) << files.script;
    std::ofstream(scratch.file("sub/calls.log")) << "";
    const auto in_folder = [&folder](const std::string &text) { return with_folder(text, folder); };
    std::vector<std::string> settings(files.settings.size());
    std::transform(files.settings.begin(), files.settings.end(), settings.begin(), in_folder);
    std::vector<std::string> args(files.args.size());
    std::transform(files.args.begin(), files.args.end(), args.begin(), in_folder);
    ProcessOptions options;
    options.folder = folder;
    const ProcessResult result = run_emulated(way, caller.path(), args, settings, options);
    EXPECT_EQ(result.out, files.out);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    for (const auto &[path, text] :
         way.launcher && !files.launcher_files.empty() ? files.launcher_files : files.files) {
        EXPECT_EQ(text_of(scratch.file(path)), as_seen(way, text)) << path;
    }
}

const std::string replied_12345 = replied("0x1 0x2 0x3 0x4 0x5");

const FilesCase files_cases[] = {FilesCase{"RelativeLogAfterAChangeOfFolder",
                                           {"SCHEDINFO_EMULATE_REPLY=1 2 3 4 5", "SCHEDINFO_EMULATE_LOG=calls.log"},
                                           "",
                                           {"call", "1", "cd:sub", "2"},
                                           replied_12345 + replied_12345,
                                           {{"calls.log", "1 0 0\n2 0 0\n"}, {"sub/calls.log", ""}}},
                                 FilesCase{"RelativeScriptForAChildElsewhere",
                                           {"SCHEDINFO_EMULATE_SCRIPT=calls.script", "SCHEDINFO_EMULATE_LOG=calls.log"},
                                           "* reply 1 2 3 4 5\n",
                                           {"call", "1", "cd:sub", "child:call,2"},
                                           replied_12345 + replied_12345,
                                           {{"calls.log", "1 0 0\n2 0 0\n"}, {"sub/calls.log", ""}}},
                                 // The preload makes the log again; the
                                 // launcher appends to the file it
                                 // opened, which the program cannot
                                 // change.
                                 FilesCase{"LogRemovedWhileRunning",
                                           {"SCHEDINFO_EMULATE_REPLY=1 2 3 4 5", "SCHEDINFO_EMULATE_LOG=calls.log"},
                                           "",
                                           {"call", "1", "rm:@DIR@/calls.log", "2", "3"},
                                           replied_12345 + replied_12345 + replied_12345,
                                           {{"calls.log", "2 0 0\n3 0 0\n"}},
                                           {{"calls.log", ""}}},
                                 FilesCase{"LogNamedAbsolutely",
                                           {"SCHEDINFO_EMULATE_ERRNO=EPERM", "SCHEDINFO_EMULATE_LOG=@DIR@/calls.log"},
                                           "",
                                           {"call", "cd:/", "1"},
                                           failed("EPERM"),
                                           {{"calls.log", "1 -1 1\n"}}}};

INSTANTIATE_TEST_SUITE_P(Preloaded, FilesOfTheRun,
                         testing::Combine(testing::Values(preload), testing::ValuesIn(dynamic_callers),
                                          testing::ValuesIn(files_cases)),
                         three_part_name);
// The launcher answers from outside the process, however it was linked: one
// caller shows it.
INSTANTIATE_TEST_SUITE_P(Launched, FilesOfTheRun,
                         testing::Combine(testing::Values(launcher), testing::Values(shared_caller),
                                          testing::ValuesIn(files_cases)),
                         three_part_name);

// A setting the emulator cannot honour: settings, a script (written to a file
// whose quoted path stands for @SCRIPT@ in the complaint), the complaint.
struct Malformed {
    std::string name;
    std::vector<std::string> settings;
    std::string script;
    std::string complaint;
    // The launcher's, where its rules differ (it opens the log once).
    std::string launcher_complaint = {};
    // Blanks written after the script's first character: made when the test
    // runs, since every start of the test driver copies the table's entries.
    std::size_t blanks = 0;
};

std::ostream &operator<<(std::ostream &out, const Malformed &malformed)
{
    return out << malformed.name;
}

class MalformedSetting : public testing::TestWithParam<std::tuple<WayIn, Malformed>> {};

// text with every placeholder for a file replaced by the file's quoted path.
std::string with_quoted(std::string text, const std::string &placeholder, const std::string &path)
{
    for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at)) {
        text.replace(at, placeholder.size(), "\"" + path + "\"");
    }
    return text;
}

// The program must not run against a service other than the one asked for:
// it is stopped before main (the preload, status 127) or not started (the
// launcher, status 125) with one line that says what is wrong, in the same
// words either way, each naming the setting as it was given. That happens
// before any call, whichever deliverable the program holds: one caller
// shows it. A FIFO in place of a file is refused, not waited on.
TEST_P(MalformedSetting, StopsTheProgramWithOneLine)
{
    const auto &[way, malformed] = GetParam();
    const ScratchDir scratch;
    const std::string script = scratch.file("calls.script");
    const std::string fifo = scratch.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::vector<std::string> settings;
    for (const std::string &setting : malformed.settings) {
        const auto at = setting.find("@FIFO@");
        settings.push_back(at == std::string::npos ? setting : setting.substr(0, at) + fifo);
    }
    if (!malformed.script.empty()) {
        std::ofstream(script) << malformed.script.substr(0, 1) << std::string(malformed.blanks, ' ')
                              << malformed.script.substr(1);
        settings.push_back("SCHEDINFO_EMULATE_SCRIPT=" + script);
    }
    const std::string &given =
        way.launcher && !malformed.launcher_complaint.empty() ? malformed.launcher_complaint : malformed.complaint;
    std::string complaint = with_quoted(with_quoted(given, "@SCRIPT@", script), "@FIFO@", fifo);
    if (way.launcher) {
        for (std::size_t s = 0; s < std::size(setting_variables); ++s) {
            for (auto at = complaint.find(setting_variables[s]); at != std::string::npos;
                 at = complaint.find(setting_variables[s], at)) {
                complaint.replace(at, std::strlen(setting_variables[s]), setting_options[s]);
            }
        }
    }
    ProcessOptions options;
    options.seconds_allowed = 30;
    const ProcessResult result = run_emulated(way, shared_caller.path(), {"call", "0"}, settings, options);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, (way.launcher ? "schedinfo-emulate: " : "libschedinfo_emulator: ") + complaint + "\n");
    EXPECT_EQ(result.status, way.launcher ? 125 : 127);
}

const std::string reply_is = "SCHEDINFO_EMULATE_REPLY: ";
const std::string errno_is = "SCHEDINFO_EMULATE_ERRNO: ";
const std::string script_is = "SCHEDINFO_EMULATE_SCRIPT: @SCRIPT@ ";
const std::string not_a_word = " is not a decimal or 0x hexadecimal number";
const std::string unknown_error = " is neither an error number nor an error name known to the C library";
const std::string kernel_code = " is one of the kernel's own codes, 512 to 529, which no call returns to a program";

INSTANTIATE_TEST_SUITE_P(
    Settings, MalformedSetting,
    testing::Combine(
        testing::ValuesIn(both_ways),
        testing::Values(
            Malformed{"FourWords", {"SCHEDINFO_EMULATE_REPLY=1 2 3 4"}, "", reply_is + "expected 5 words, got 4"},
            Malformed{"SixWords", {"SCHEDINFO_EMULATE_REPLY=1 2 3 4 5 6"}, "", reply_is + "expected 5 words, got 6"},
            Malformed{"OnlyBlanks", {"SCHEDINFO_EMULATE_REPLY=   "}, "", reply_is + "expected 5 words, got 0"},
            Malformed{"CommaSeparated",
                      {"SCHEDINFO_EMULATE_REPLY=1,2,3,4,5"},
                      "",
                      reply_is + "word 1 \"1,2,3,4,5\"" + not_a_word},
            Malformed{"Negative", {"SCHEDINFO_EMULATE_REPLY=1 2 -3 4 5"}, "", reply_is + "word 3 \"-3\"" + not_a_word},
            Malformed{
                "BarePrefix", {"SCHEDINFO_EMULATE_REPLY=1 2 3 4 0x"}, "", reply_is + "word 5 \"0x\"" + not_a_word},
            Malformed{"NotHexadecimal",
                      {"SCHEDINFO_EMULATE_REPLY=0x1g 2 3 4 5"},
                      "",
                      reply_is + "word 1 \"0x1g\"" + not_a_word},
            Malformed{"DecimalPast64Bits",
                      {"SCHEDINFO_EMULATE_REPLY=1 18446744073709551616 3 4 5"},
                      "",
                      reply_is + "word 2 \"18446744073709551616\" does not fit in 64 bits"},
            Malformed{"HexadecimalPast64Bits",
                      {"SCHEDINFO_EMULATE_REPLY=1 2 3 0x10000000000000000 5"},
                      "",
                      reply_is + "word 4 \"0x10000000000000000\" does not fit in 64 bits"},
            Malformed{"NewlineShownEscaped",
                      {"SCHEDINFO_EMULATE_REPLY=1 2\n3 4 5"},
                      "",
                      reply_is + "word 2 \"2\\n3\"" + not_a_word},
            Malformed{"UnknownName",
                      {"SCHEDINFO_EMULATE_ERRNO=ENOTANERROR"},
                      "",
                      errno_is + "\"ENOTANERROR\"" + unknown_error},
            Malformed{"LowerCaseName", {"SCHEDINFO_EMULATE_ERRNO=eperm"}, "", errno_is + "\"eperm\"" + unknown_error},
            Malformed{"NumberWithText", {"SCHEDINFO_EMULATE_ERRNO=12abc"}, "", errno_is + "\"12abc\"" + unknown_error},
            Malformed{"NonAsciiShownEscaped",
                      {"SCHEDINFO_EMULATE_ERRNO=E\xc3\xa9\x01"},
                      "",
                      errno_is + "\"E\\xc3\\xa9\\x01\"" + unknown_error},
            Malformed{"Zero",
                      {"SCHEDINFO_EMULATE_ERRNO=0"},
                      "",
                      errno_is + "\"0\" is out of the range of error numbers, 1 to 4095"},
            // The kernel's own codes: a restart would have the call made
            // again, after it was answered.
            Malformed{"KernelRestartCode", {"SCHEDINFO_EMULATE_ERRNO=512"}, "", errno_is + "\"512\"" + kernel_code},
            Malformed{"LastKernelCode", {"SCHEDINFO_EMULATE_ERRNO=529"}, "", errno_is + "\"529\"" + kernel_code},
            Malformed{"ScriptKernelCode", {}, "* errno 516\n", script_is + "line 1: errno: \"516\"" + kernel_code},
            Malformed{"ScriptStatusOfAKernelCode",
                      {},
                      "* reply 1 2 3 4 5 x1\n* status -514\n",
                      script_is + "line 2: status: \"-514\"" + kernel_code},
            // Read to its end, whatever its size says (0).
            Malformed{"ScriptInProc",
                      {"SCHEDINFO_EMULATE_SCRIPT=/proc/version"},
                      "",
                      "SCHEDINFO_EMULATE_SCRIPT: \"/proc/version\" line 1: selector \"Linux\" is not *, a decimal "
                      "integer or 0x hexadecimal bits"},
            Malformed{"PastTheLargest",
                      {"SCHEDINFO_EMULATE_ERRNO=4096"},
                      "",
                      errno_is + "\"4096\" is out of the range of error numbers, 1 to 4095"},
            Malformed{"ReplyAndErrno",
                      {"SCHEDINFO_EMULATE_REPLY=1 2 3 4 5", "SCHEDINFO_EMULATE_ERRNO=EPERM"},
                      "",
                      reply_is + "set together with SCHEDINFO_EMULATE_ERRNO; set one of them"},
            Malformed{"ErrnoAndScript",
                      {"SCHEDINFO_EMULATE_ERRNO=EPERM"},
                      "* reply 1 2 3 4 5\n",
                      errno_is + "set together with SCHEDINFO_EMULATE_SCRIPT; set one of them"},
            Malformed{
                "ScriptMissing",
                {"SCHEDINFO_EMULATE_SCRIPT=/nonexistent/calls.script"},
                "",
                "SCHEDINFO_EMULATE_SCRIPT: \"/nonexistent/calls.script\" cannot be read: No such file or directory"},
            Malformed{"ScriptIsAFolder",
                      {"SCHEDINFO_EMULATE_SCRIPT=/"},
                      "",
                      "SCHEDINFO_EMULATE_SCRIPT: \"/\" cannot be read: not a regular file"},
            Malformed{"ScriptPastOneMebibyte",
                      {},
                      "#\n",
                      "SCHEDINFO_EMULATE_SCRIPT: @SCRIPT@ cannot be read: larger than 1 MiB",
                      {},
                      std::size_t{1} << 20},
            Malformed{"ScriptIsAFifo",
                      {"SCHEDINFO_EMULATE_SCRIPT=@FIFO@"},
                      "",
                      "SCHEDINFO_EMULATE_SCRIPT: @FIFO@ cannot be read: not a regular file"},
            Malformed{"LogIsAFifoWithoutAReader",
                      {"SCHEDINFO_EMULATE_REPLY=1 2 3 4 5", "SCHEDINFO_EMULATE_LOG=@FIFO@"},
                      "",
                      "SCHEDINFO_EMULATE_LOG: @FIFO@ cannot be opened for appending: not a regular file",
                      "SCHEDINFO_EMULATE_LOG: @FIFO@ cannot be opened for appending: a FIFO without a reader"},
            Malformed{"LogIsAFolder",
                      {"SCHEDINFO_EMULATE_LOG=/"},
                      "",
                      "SCHEDINFO_EMULATE_LOG: \"/\" cannot be opened for appending: not a regular file",
                      "SCHEDINFO_EMULATE_LOG: \"/\" cannot be opened for appending: Is a directory"},
            Malformed{
                "LogCannotBeOpened",
                {"SCHEDINFO_EMULATE_LOG=/nonexistent/calls.log"},
                "",
                "SCHEDINFO_EMULATE_LOG: \"/nonexistent/calls.log\" cannot be opened for appending: No such file or "
                "directory"},
            Malformed{
                "ScriptReplyShort", {}, "5 reply 1 2 3 4\n", script_is + "line 1: reply: expected 5 words, got 4"},
            Malformed{"ScriptLineCountsCommentsAndBlanks",
                      {},
                      "# a comment\n\n5 reply 1 2 3 4 5\nfive reply 1 2 3 4 5\n",
                      script_is + "line 4: selector \"five\" is not *, a decimal integer or 0x hexadecimal bits"},
            Malformed{"ScriptSelectorPast32Bits",
                      {},
                      "2147483648 errno EPERM\n",
                      script_is + "line 1: selector \"2147483648\" does not fit in 32 bits"},
            Malformed{"ScriptHexadecimalSelectorPast32Bits",
                      {},
                      "0x100000000 errno EPERM\n",
                      script_is + "line 1: selector \"0x100000000\" does not fit in 32 bits"},
            Malformed{"ScriptWithoutAnswer",
                      {},
                      "*\n",
                      script_is + "line 1: expected an answer after the selector: reply, errno or status"},
            Malformed{"ScriptUnknownAnswer",
                      {},
                      "* replies 1 2 3 4 5\n",
                      script_is + "line 1: answer \"replies\" is none of reply, errno and status"},
            Malformed{
                "ScriptUnknownError", {}, "* errno EFOO\n", script_is + "line 1: errno: \"EFOO\"" + unknown_error},
            Malformed{"ScriptTwoErrors",
                      {},
                      "* errno EPERM EINTR\n",
                      script_is + "line 1: errno: expected one value, got 2 or more"},
            Malformed{"ScriptStatusZero",
                      {},
                      "* status 0\n",
                      script_is + "line 1: status: \"0\" is 0; a call that returns 0 has a reply: use reply"},
            Malformed{"ScriptStatusPast64Bits",
                      {},
                      "* status -9223372036854775809\n",
                      script_is + "line 1: status: \"-9223372036854775809\" does not fit in 64 bits"},
            Malformed{"ScriptStatusNotANumber",
                      {},
                      "* status seven\n",
                      script_is + "line 1: status: \"seven\" is not a decimal integer or 0x hexadecimal bits"},
            Malformed{
                "ScriptCountZero", {}, "* errno EPERM x0\n", script_is + "line 1: count \"x0\" must be at least x1"},
            Malformed{"ScriptCountNotDecimal",
                      {},
                      "* errno EPERM x0x2\n",
                      script_is + "line 1: count \"x0x2\" is not x followed by a decimal number"})),
    [](const auto &p) { return std::get<0>(p.param).name + "_" + std::get<1>(p.param).name; });

}  // namespace
