// adder as a process: a table of standard-input cases, byte for byte, run
// against every build of it; and one interactive run that shows each prompt
// is out before the program waits for the number it asks for.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "support.h"

namespace {

std::vector<std::string> adder_builds()
{
    std::vector<std::string> builds{path_of("adder")};
    // clang++ with libc++; absent from the sanitizer builds.
    const std::string libcxx = tree_setting("adder_libcxx");
    if (!libcxx.empty()) {
        builds.push_back(libcxx);
    }
    return builds;
}

std::string answer(const std::string &total)
{
    return "Input a! \nInput b! \nsum a and b:" + total + "\n";
}

struct Typed {
    std::string name;
    std::string input;
    std::string total;
    std::vector<std::string> args;
};

class Adder : public testing::TestWithParam<Typed> {};

TEST_P(Adder, PrintsBothPromptsAndTheSum)
{
    for (const auto &build : adder_builds()) {
        SCOPED_TRACE(build);
        const ProcessResult result = run_program(build, GetParam().args, {GetParam().input, {}});
        EXPECT_EQ(result.out, answer(GetParam().total));
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Inputs, Adder,
                         testing::Values(Typed{"TwoLines", "2\n3\n", "5", {}}, Typed{"OneLine", "2 3\n", "5", {}},
                                         Typed{"Negative", "-7\n3\n", "-4", {}},
                                         Typed{"WrapsAround", "2147483647\n1\n", "-2147483648", {}},
                                         Typed{"WrapsDown", "-2147483648 -1", "2147483647", {}},
                                         Typed{"LeadingBlankLinesAndSign", "\n\n  +4\n\t\n-9 trailing text", "-5", {}},
                                         Typed{"NoInput", "", "0", {}}, Typed{"OnlyBlanks", "  \n\n", "0", {}},
                                         Typed{"EndsAfterFirstNumber", "41", "41", {}},
                                         Typed{"FirstNotANumber", "x\n3\n", "0", {}},
                                         Typed{"SecondNotANumber", "8\nfive\n", "8", {}},
                                         // Past the 32-bit range a number reads as the nearest
                                         // limit and ends the reading: what follows it is 0.
                                         Typed{"FirstAboveTheRange", "4294967296\n5\n", "2147483647", {}},
                                         Typed{"FirstBelowTheRange", "-4294967296\n7\n", "-2147483648", {}},
                                         Typed{"SecondAboveTheRangeThenWraps", "1\n4294967296\n", "-2147483648", {}},
                                         Typed{"ArgumentsIgnored", "2\n3\n", "5", {"10", "20"}}),
                         [](const auto &p) { return std::string(p.param.name); });

// Waits until the process is blocked reading its standard input, so that
// everything it writes before that read has been written.
bool wait_until_reading_stdin(pid_t pid)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/syscall";
    for (int attempt = 0; attempt < 10000; ++attempt) {
        std::ifstream in(path);
        std::string number;
        std::string fd;
        in >> number >> fd;
        if (number == "0" && fd == "0x0") {  // read(0, ...)
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

std::string read_available(int fd)
{
    std::string text;
    char buffer[256];
    ssize_t got = 0;
    while ((got = read(fd, buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
}

// Reads exactly count bytes, waiting for them (a hang guard, not a timing).
std::string read_exactly(int fd, std::size_t count)
{
    std::string text;
    pollfd ready{fd, POLLIN, 0};
    while (text.size() < count && poll(&ready, 1, 30000) > 0) {
        const std::string more = read_available(fd);
        if (more.empty() && (ready.revents & POLLHUP) != 0) {
            break;
        }
        text += more;
    }
    return text;
}

TEST(AdderInteractive, EachPromptComesBeforeItsRead)
{
    int in[2];
    int out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    char name[] = "adder";
    char *argv[] = {name, nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, path_of("adder").c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    fcntl(out[0], F_SETFL, O_NONBLOCK);

    // Blocked on its first read before anything is typed: the first prompt
    // is out, the second is not.
    ASSERT_TRUE(wait_until_reading_stdin(pid));
    EXPECT_EQ(read_available(out[0]), "Input a! \n");

    ASSERT_EQ(write(in[1], "2\n", 2), 2);
    EXPECT_EQ(read_exactly(out[0], 10), "Input b! \n");
    // Blocked on the second read: nothing of the result line yet.
    ASSERT_TRUE(wait_until_reading_stdin(pid));
    EXPECT_EQ(read_available(out[0]), "");

    ASSERT_EQ(write(in[1], "3\n", 2), 2);
    close(in[1]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(read_available(out[0]), "sum a and b:5\n");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(out[0]);
}

}  // namespace
