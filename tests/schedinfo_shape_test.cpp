// The shape of the two procsched deliverables and the emulator, read from
// the installed files: what a caller links against is exactly procsched and
// nothing else.

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "support.h"

namespace {

// Both shared objects are preloaded or linked by file name and need nothing
// but the C library.
TEST(SharedLibraryShape, NoSonameAndOnlyTheCLibraryNeeded)
{
    for (const char *name : {"installed_library", "installed_emulator"}) {
        const std::string &library = path_of(name);
        SCOPED_TRACE(library);
        const std::string dynamic = tool("readelf", {"--dynamic", library});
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
    const std::string dynamic = tool("readelf", {"--dynamic", path_of("installed_library")});
    for (const char *tag : {"(INIT)", "(FINI)", "(INIT_ARRAY)", "(FINI_ARRAY)", "(PREINIT_ARRAY)"}) {
        EXPECT_EQ(dynamic.find(tag), std::string::npos) << tag;
    }
}

TEST(SharedLibraryShape, ExportsProcschedAlone)
{
    EXPECT_EQ(symbols({"--dynamic", "--defined-only", path_of("installed_library")}),
              std::set<std::string>{"T procsched"});
}

TEST(EmulatorShape, InterposesSyscallAlone)
{
    EXPECT_EQ(symbols({"--dynamic", "--defined-only", path_of("installed_emulator")}),
              std::set<std::string>{"T syscall"});
}

TEST(ObjectShape, RelocatableWithProcschedAndOneOutsideReference)
{
    EXPECT_NE(tool("readelf", {"--file-header", path_of("installed_object")}).find("REL (Relocatable file)"),
              std::string::npos);
    EXPECT_EQ(symbols({"--extern-only", "--defined-only", path_of("installed_object")}),
              std::set<std::string>{"T procsched"});
    EXPECT_EQ(symbols({"--undefined-only", path_of("installed_object")}), std::set<std::string>{"U syscall"});
}

}  // namespace
