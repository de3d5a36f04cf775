// The shipped emulator of call 377 (libschedinfo_emulator.so) preloaded into
// unchanged callers of procsched, one linked with the shared library and one
// with the object: what the environment asks for is what they get, bad
// settings stop them before they run, and every other system call is left
// alone.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support.h"

namespace {

// A caller of procsched, by the name the tree under test gives it.
struct Caller {
    // Ends up inside the generated test names, so it must be unique within callers and keep to
    // letters, digits and underscores, as googletest requires.
    std::string name;
    // The key handed to path_of, not a file path itself.
    std::string program;

    const std::string &path() const { return path_of(program); }
};

// Googletest prints parameters through this, so a failing case shows the caller's name instead of
// a dump of the struct's bytes.
std::ostream &operator<<(std::ostream &out, const Caller &caller)
{
    return out << caller.name;
}

// All three suites below draw on this table, so a row added here runs against every answer, every
// malformed setting and both Emulator tests.
const Caller callers[] = {{"SharedLibrary", "emulator_caller_shared"}, {"Object", "emulator_caller_object"}};

// Takes its argument by value, so the settings in the test tables stay as written. One setting
// such as SCHEDINFO_EMULATE_ERRNO=13 comes back as three entries, the two added here and then the
// setting itself.
std::vector<std::string> preloaded(std::vector<std::string> settings)
{
    // The emulator comes first among the libraries; the address sanitizer
    // must not insist on being first itself.
    settings.insert(settings.begin(),
                    {"LD_PRELOAD=" + path_of("schedinfo_emulator"), "ASAN_OPTIONS=verify_asan_link_order=0"});
    return settings;
}

// What the caller prints for a record that kept the markers it was filled with.
const std::string untouched_words =
    "words=0xdeadbeefcafef00d 0xdeadbeefcafef00e 0xdeadbeefcafef00f 0xdeadbeefcafef010 0xdeadbeefcafef011 "
    "guard=intact\n";

struct Answer {
    std::string name;
    // When false, the settings still reach the caller but no emulator is loaded to read them.
    bool preload;
    std::vector<std::string> settings;
    std::string selector;
    // The caller's whole standard output, compared byte for byte, closing newline included.
    std::string out;
};

// Each test gets one pairing of a caller with an answer: 2 callers by 10 answers make 20 tests.
class EmulatedCall : public testing::TestWithParam<std::tuple<Caller, Answer>> {};

TEST_P(EmulatedCall, CallerSeesWhatTheSettingsAskFor)
{
    const auto &[caller, answer] = GetParam();
    const auto env = answer.preload ? preloaded(answer.settings) : answer.settings;
    const ProcessResult result = run_program(caller.path(), {"call", answer.selector}, {"", env});
    EXPECT_EQ(result.out, answer.out);
    EXPECT_EQ(result.err, "");
    // A failed call shows up in the printed text as status=-1, while the caller itself still has
    // to exit with 0.
    EXPECT_EQ(result.status, 0);
}

// Mixes decimal with both hexadecimal prefixes and digit cases. The last three words are 2^63,
// 2^64-1 and 2^64-2, all beyond a signed 64-bit integer, so reading them as signed would change
// the printed words.
const std::string top_bits_reply = "0 1 0x8000000000000000 18446744073709551615 0XFfFfFfFfFfFfFfFe";
// The same five values as the caller prints them: lower-case hexadecimal with a prefix, except
// zero, which has none.
const std::string top_bits_words =
    "status=0 errno=0 words=0 0x1 0x8000000000000000 0xffffffffffffffff 0xfffffffffffffffe guard=intact\n";

// Blanks around a reply are accepted, and 010 is ten (0xa), not octal eight. EWOULDBLOCK comes
// back as EAGAIN because the two share one number on Linux. Empty settings must act like absent
// ones. The last row sets a reply without the emulator, which shows that ENOSYS is the answer when
// nothing intercepts the call. Test names join both parts, as in SharedLibrary_ErrorByName.
INSTANTIATE_TEST_SUITE_P(
    Settings, EmulatedCall,
    testing::Combine(
        testing::ValuesIn(callers),
        testing::Values(
            Answer{"ReplyWordForWord", true, {"SCHEDINFO_EMULATE_REPLY=" + top_bits_reply}, "7", top_bits_words},
            Answer{"ReplyForAnySelector",
                   true,
                   {"SCHEDINFO_EMULATE_REPLY=\t" + top_bits_reply + " "},
                   "-2147483648",
                   top_bits_words},
            Answer{"ReplyDecimalWithLeadingZeros",
                   true,
                   {"SCHEDINFO_EMULATE_REPLY=010 2 3 4 5"},
                   "0",
                   "status=0 errno=0 words=0xa 0x2 0x3 0x4 0x5 guard=intact\n"},
            Answer{"ErrorByName",
                   true,
                   {"SCHEDINFO_EMULATE_ERRNO=EPERM"},
                   "1",
                   "status=-1 errno=EPERM " + untouched_words},
            Answer{"ErrorByLateName",
                   true,
                   {"SCHEDINFO_EMULATE_ERRNO=EHWPOISON"},
                   "1",
                   "status=-1 errno=EHWPOISON " + untouched_words},
            Answer{"ErrorByAlias",
                   true,
                   {"SCHEDINFO_EMULATE_ERRNO=EWOULDBLOCK"},
                   "1",
                   "status=-1 errno=EAGAIN " + untouched_words},
            Answer{"ErrorByNumber",
                   true,
                   {"SCHEDINFO_EMULATE_ERRNO=13"},
                   "1",
                   "status=-1 errno=EACCES " + untouched_words},
            Answer{"InertWithoutSettings", true, {}, "0", "status=-1 errno=ENOSYS " + untouched_words},
            Answer{"InertWithEmptySettings",
                   true,
                   {"SCHEDINFO_EMULATE_REPLY=", "SCHEDINFO_EMULATE_ERRNO="},
                   "0",
                   "status=-1 errno=ENOSYS " + untouched_words},
            Answer{"StockKernelWithoutEmulator",
                   false,
                   {"SCHEDINFO_EMULATE_REPLY=1 2 3 4 5"},
                   "0",
                   "status=-1 errno=ENOSYS " + untouched_words})),
    [](const auto &p) { return std::get<0>(p.param).name + "_" + std::get<1>(p.param).name; });

class Emulator : public testing::TestWithParam<Caller> {};

TEST_P(Emulator, ThreadsCallingAtOnceAreAllAnswered)
{
    // One list feeds both the emulator's setting and the caller's arguments, so the two cannot
    // drift apart.
    const std::vector<std::string> words{"11", "0x22", "0xffffffffffffffff", "0", "9223372036854775808"};
    std::string reply;
    for (const auto &w : words) {
        // Leaves a blank after the last word, so this test also depends on trailing blanks being
        // accepted.
        reply += w + " ";
    }
    std::vector<std::string> args{"threads", "8"};
    args.insert(args.end(), words.begin(), words.end());
    const ProcessResult result =
        run_program(GetParam().path(), args, {"", preloaded({"SCHEDINFO_EMULATE_REPLY=" + reply})});
    // 8000 answers over 8 threads average 1000 calls a thread; a single lost or wrong one would
    // change the first number.
    EXPECT_EQ(result.out, "answered=8000 of 8000\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
}

TEST_P(Emulator, OtherSystemCallsGoToTheKernel)
{
    // Covers both kinds of setting. With ENOSYS asked for, another system call answered from the
    // settings by mistake would fail visibly.
    for (const char *setting : {"SCHEDINFO_EMULATE_REPLY=1 2 3 4 5", "SCHEDINFO_EMULATE_ERRNO=ENOSYS"}) {
        // Both passes share the same expectations, so the trace tells which setting a failure
        // belongs to.
        SCOPED_TRACE(setting);
        const ProcessResult result = run_program(GetParam().path(), {"syscalls"}, {"", preloaded({setting})});
        EXPECT_EQ(result.out, "write through syscall\ngetpid=same write=whole\n");
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);
    }
}

// The parameter is a plain Caller here, not a tuple, so the name is read from it directly.
INSTANTIATE_TEST_SUITE_P(Callers, Emulator, testing::ValuesIn(callers), [](const auto &p) { return p.param.name; });

struct Malformed {
    std::string name;
    std::vector<std::string> settings;
    // The message without the library's prefix and the newline, which the test adds around it.
    std::string complaint;
};

class MalformedSetting : public testing::TestWithParam<std::tuple<Caller, Malformed>> {};

// The program must not run against a service other than the one asked for:
// it is stopped before main with one line that says what is wrong.
TEST_P(MalformedSetting, StopsTheProgramWithOneLine)
{
    const auto &[caller, malformed] = GetParam();
    // The arguments are a valid call, so a refusal can only come from the settings.
    const ProcessResult result = run_program(caller.path(), {"call", "0"}, {"", preloaded(malformed.settings)});
    EXPECT_EQ(result.out, "");
    // Exact equality also rules out a second line, such as one more complaint about the same
    // settings.
    EXPECT_EQ(result.err, "libschedinfo_emulator: " + malformed.complaint + "\n");
    EXPECT_EQ(result.status, 127);
}

const std::string reply_is = "SCHEDINFO_EMULATE_REPLY: ";
const std::string errno_is = "SCHEDINFO_EMULATE_ERRNO: ";

// Words are numbered from 1 in the complaints. Three blanks count as a reply of 0 words, unlike an
// empty value, which is ignored. The two oversized words are both 2^64, one past the largest that
// fits. Error numbers are tried just outside each end, at 0 and 4096. In BothSet each setting is
// valid alone, and only the pair is refused.
INSTANTIATE_TEST_SUITE_P(
    Settings, MalformedSetting,
    testing::Combine(
        testing::ValuesIn(callers),
        testing::Values(
            Malformed{"FourWords", {"SCHEDINFO_EMULATE_REPLY=1 2 3 4"}, reply_is + "expected 5 words, got 4"},
            Malformed{"SixWords", {"SCHEDINFO_EMULATE_REPLY=1 2 3 4 5 6"}, reply_is + "expected 5 words, got 6"},
            Malformed{"OnlyBlanks", {"SCHEDINFO_EMULATE_REPLY=   "}, reply_is + "expected 5 words, got 0"},
            Malformed{"CommaSeparated",
                      {"SCHEDINFO_EMULATE_REPLY=1,2,3,4,5"},
                      reply_is + "word 1 \"1,2,3,4,5\" is not a decimal or 0x hexadecimal number"},
            Malformed{"Negative",
                      {"SCHEDINFO_EMULATE_REPLY=1 2 -3 4 5"},
                      reply_is + "word 3 \"-3\" is not a decimal or 0x hexadecimal number"},
            Malformed{"BarePrefix",
                      {"SCHEDINFO_EMULATE_REPLY=1 2 3 4 0x"},
                      reply_is + "word 5 \"0x\" is not a decimal or 0x hexadecimal number"},
            Malformed{"NotHexadecimal",
                      {"SCHEDINFO_EMULATE_REPLY=0x1g 2 3 4 5"},
                      reply_is + "word 1 \"0x1g\" is not a decimal or 0x hexadecimal number"},
            Malformed{"DecimalPast64Bits",
                      {"SCHEDINFO_EMULATE_REPLY=1 18446744073709551616 3 4 5"},
                      reply_is + "word 2 \"18446744073709551616\" does not fit in 64 bits"},
            Malformed{"HexadecimalPast64Bits",
                      {"SCHEDINFO_EMULATE_REPLY=1 2 3 0x10000000000000000 5"},
                      reply_is + "word 4 \"0x10000000000000000\" does not fit in 64 bits"},
            Malformed{"UnknownName",
                      {"SCHEDINFO_EMULATE_ERRNO=ENOTANERROR"},
                      errno_is + "\"ENOTANERROR\" is neither an error number nor an error name known to the C library"},
            Malformed{"LowerCaseName",
                      {"SCHEDINFO_EMULATE_ERRNO=eperm"},
                      errno_is + "\"eperm\" is neither an error number nor an error name known to the C library"},
            Malformed{"NumberWithText",
                      {"SCHEDINFO_EMULATE_ERRNO=12abc"},
                      errno_is + "\"12abc\" is neither an error number nor an error name known to the C library"},
            Malformed{"Zero",
                      {"SCHEDINFO_EMULATE_ERRNO=0"},
                      errno_is + "\"0\" is out of the range of error numbers, 1 to 4095"},
            Malformed{"PastTheLargest",
                      {"SCHEDINFO_EMULATE_ERRNO=4096"},
                      errno_is + "\"4096\" is out of the range of error numbers, 1 to 4095"},
            Malformed{"BothSet",
                      {"SCHEDINFO_EMULATE_REPLY=1 2 3 4 5", "SCHEDINFO_EMULATE_ERRNO=EPERM"},
                      reply_is + "set together with SCHEDINFO_EMULATE_ERRNO; set one of the two"})),
    [](const auto &p) { return std::get<0>(p.param).name + "_" + std::get<1>(p.param).name; });

}  // namespace
