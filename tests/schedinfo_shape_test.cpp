// The shape of the two procsched deliverables and of the two ways of
// emulating call 377, read from the installed files: what a caller links
// against is exactly procsched and nothing else, and what emulates the call
// needs nothing but the C library.

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support.h"

namespace {

std::set<std::string> needed_libraries(const std::string &dynamic)
{
    std::set<std::string> needed;
    const std::regex entry(R"(\(NEEDED\)\s+Shared library: \[([^\]]+)\])");
    for (std::sregex_iterator it(dynamic.begin(), dynamic.end(), entry), end; it != end; ++it) {
        needed.insert((*it)[1]);
    }
    return needed;
}

// Both shared objects are preloaded or linked by file name and need nothing
// but the C library.
TEST(SharedLibraryShape, NoSonameAndOnlyTheCLibraryNeeded)
{
    for (const char *name : {"installed_library", "installed_emulator"}) {
        const std::string &library = path_of(name);
        SCOPED_TRACE(library);
        const std::string dynamic = tool("readelf", {"--dynamic", library});
        EXPECT_EQ(dynamic.find("(SONAME)"), std::string::npos) << dynamic;
        EXPECT_EQ(needed_libraries(dynamic), std::set<std::string>{"libc.so.6"});
    }
}

// The launcher goes wherever its callers' tests go: the C library is all it
// needs, no C++ runtime.
TEST(LauncherShape, OnlyTheCLibraryNeeded)
{
    EXPECT_EQ(needed_libraries(tool("readelf", {"--dynamic", path_of("installed_emulate")})),
              std::set<std::string>{"libc.so.6"});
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

// The code's one relocation is the call to syscall through the PLT, and
// nothing outside the debug information holds an absolute address: the
// object goes into a position-independent program as well as into one that
// is not, and asks neither for text relocations (the manual page says so).
TEST(ObjectShape, CodeRelocatesOnlyItsCallToSyscall)
{
    const std::string listing = tool("readelf", {"--relocs", "--wide", path_of("installed_object")});
    std::map<std::string, std::vector<std::string>> relocations;  // section -> "TYPE SYMBOL" per entry
    const std::regex section_line(R"(^Relocation section '([^']+)')");
    const std::regex entry_line(R"(^[0-9a-f]+\s+[0-9a-f]+\s+(\S+)\s+[0-9a-f]+\s+(\S+))");
    std::istringstream lines(listing);
    std::string line;
    std::string section;
    while (std::getline(lines, line)) {
        std::smatch match;
        if (std::regex_search(line, match, section_line)) {
            section = match[1];
        } else if (std::regex_search(line, match, entry_line) && section.rfind(".rela.debug", 0) != 0) {
            relocations[section].push_back(match[1].str() + " " + match[2].str());
        }
    }
    EXPECT_EQ(relocations[".rela.text"], std::vector<std::string>{"R_X86_64_PLT32 syscall"}) << listing;
    for (const auto &[name, entries] : relocations) {
        for (const std::string &entry : entries) {
            EXPECT_TRUE(entry.rfind("R_X86_64_PLT32 ", 0) == 0 || entry.rfind("R_X86_64_PC32 ", 0) == 0)
                << name << ": " << entry;
        }
    }
}

}  // namespace
