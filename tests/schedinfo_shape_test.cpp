// The shape of the two procsched deliverables, read from the built files:
// what a caller links against is exactly procsched and nothing else.

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>

#include "process.h"

namespace {

std::string tool(const std::string &path, const std::vector<std::string> &args)
{
    const ProcessResult result = run_program(path, args, {"", {"LC_ALL=C"}});
    EXPECT_EQ(result.status, 0) << path << ": " << result.err;
    return result.out;
}

// The names nm lists, one per line, with their type letters.
std::set<std::string> symbols(const std::vector<std::string> &args)
{
    std::set<std::string> found;
    std::istringstream lines(tool(NM_PATH, args));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string a;
        std::string b;
        std::string c;
        fields >> a >> b >> c;
        found.insert(c.empty() ? a + " " + b : b + " " + c);  // "T name" or "U name"
    }
    return found;
}

// Both shared objects are preloaded or linked by file name and need nothing
// but the C library.
TEST(SharedLibraryShape, NoSonameAndOnlyTheCLibraryNeeded)
{
    for (const char *library : {SCHEDINFO_LIBRARY_PATH, SCHEDINFO_EMULATOR_PATH}) {
        SCOPED_TRACE(library);
        const std::string dynamic = tool(READELF_PATH, {"--dynamic", library});
        EXPECT_EQ(dynamic.find("(SONAME)"), std::string::npos) << dynamic;
        std::set<std::string> needed;
        const std::regex entry(R"(\(NEEDED\)\s+Shared library: \[([^\]]+)\])");
        for (std::sregex_iterator it(dynamic.begin(), dynamic.end(), entry), end; it != end; ++it) {
            needed.insert((*it)[1]);
        }
        EXPECT_EQ(needed, std::set<std::string>{"libc.so.6"});
    }
}

TEST(SharedLibraryShape, NoInitialisationOrFinalisationCode)
{
    const std::string dynamic = tool(READELF_PATH, {"--dynamic", SCHEDINFO_LIBRARY_PATH});
    for (const char *tag : {"(INIT)", "(FINI)", "(INIT_ARRAY)", "(FINI_ARRAY)", "(PREINIT_ARRAY)"}) {
        EXPECT_EQ(dynamic.find(tag), std::string::npos) << tag;
    }
}

TEST(SharedLibraryShape, ExportsProcschedAlone)
{
    EXPECT_EQ(symbols({"--dynamic", "--defined-only", SCHEDINFO_LIBRARY_PATH}), std::set<std::string>{"T procsched"});
}

TEST(EmulatorShape, InterposesSyscallAlone)
{
    EXPECT_EQ(symbols({"--dynamic", "--defined-only", SCHEDINFO_EMULATOR_PATH}), std::set<std::string>{"T syscall"});
}

TEST(ObjectShape, RelocatableWithProcschedAndOneOutsideReference)
{
    EXPECT_NE(tool(READELF_PATH, {"--file-header", SCHEDINFO_OBJECT_PATH}).find("REL (Relocatable file)"),
              std::string::npos);
    EXPECT_EQ(symbols({"--extern-only", "--defined-only", SCHEDINFO_OBJECT_PATH}),
              std::set<std::string>{"T procsched"});
    EXPECT_EQ(symbols({"--undefined-only", SCHEDINFO_OBJECT_PATH}), std::set<std::string>{"U syscall"});
}

} // namespace
