// The installed deliverables carry the hardening that Debian gives its
// packages: full RELRO with immediate binding, position-independent programs,
// fortified calls, the stack protector where there is a stack buffer to
// protect, and control-flow protection markers in the code.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "support.h"

namespace {

struct Installed {
    std::string name;       // in the tree under test: installed_<name>
    bool program;           // an executable, else a shared object
    bool has_stack_buffer;  // has a local array, which the stack protector guards
    std::string entry;      // a function of ours that is called through a pointer
};

std::ostream &operator<<(std::ostream &out, const Installed &file)
{
    return out << file.name;
}

const std::string &installed(const std::string &name)
{
    return path_of("installed_" + name);
}

// The first instruction of a function, as objdump shows it.
std::string first_instruction(const std::string &path, const std::string &function)
{
    const std::string listing = tool("objdump", {"--disassemble=" + function, "--no-show-raw-insn", path});
    const auto header = listing.find("<" + function + ">:\n");
    if (header == std::string::npos) {
        return "(no " + function + " in " + path + ")";
    }
    const auto line = listing.find('\n', header) + 1;
    return listing.substr(line, listing.find('\n', line) - line);
}

class Hardening : public testing::TestWithParam<Installed> {
protected:
    const std::string &path() const { return installed(GetParam().name); }
};

TEST_P(Hardening, FullRelroWithImmediateBinding)
{
    const std::string dynamic = tool("readelf", {"--dynamic", path()});
    EXPECT_NE(dynamic.find("BIND_NOW"), std::string::npos) << dynamic;
    EXPECT_NE(tool("readelf", {"--program-headers", path()}).find("GNU_RELRO"), std::string::npos);
}

TEST_P(Hardening, ProgramsArePositionIndependent)
{
    const std::string header = tool("readelf", {"--file-header", path()});
    const std::string expected =
        GetParam().program ? "DYN (Position-Independent Executable file)" : "DYN (Shared object file)";
    EXPECT_NE(header.find(expected), std::string::npos) << header;
}

TEST_P(Hardening, StackBuffersAreProtected)
{
    EXPECT_EQ(symbols({"--dynamic", "--undefined-only", path()}).count("U __stack_chk_fail"),
              GetParam().has_stack_buffer ? 1U : 0U)
        << "the stack protector's hook is referenced where a function has a stack buffer, and only there";
}

// With -fcf-protection every function that may be reached through a pointer
// starts with endbr64. The toolchain's own start-up code carries it anyway,
// so the test looks at a function of ours.
TEST_P(Hardening, OwnCodeCarriesControlFlowMarkers)
{
    EXPECT_NE(first_instruction(path(), GetParam().entry).find("endbr64"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Deliverables, Hardening,
    testing::Values(Installed{"fold_sum", true, false, "main"}, Installed{"mutex_total", true, true, "main"},
                    Installed{"spin_total", true, true, "main"}, Installed{"record_print", true, false, "main"},
                    Installed{"adder", true, true, "main"}, Installed{"library", false, true, "procsched"},
                    Installed{"emulator", false, true, "syscall"}, Installed{"emulate", true, true, "main"}),
    [](const auto &p) { return p.param.name; });

// The programs that print with printf call __printf_chk instead.
class PrintfHardening : public testing::TestWithParam<std::string> {};

TEST_P(PrintfHardening, PrintfIsFortified)
{
    // glibc fortifies printf through __builtin_va_arg_pack, which clang lacks;
    // for C it falls back on a macro, for C++ on nothing.
    if (tree_setting("cxx_compiler") == "Clang") {
        GTEST_SKIP() << "clang++ cannot fortify printf";
    }
    const auto calls = symbols({"--dynamic", "--undefined-only", installed(GetParam())});
    EXPECT_TRUE(calls.count("U __printf_chk") == 1 && calls.count("U printf") == 0) << testing::PrintToString(calls);
}

INSTANTIATE_TEST_SUITE_P(Programs, PrintfHardening, testing::Values("fold_sum", "record_print"),
                         [](const auto &p) { return p.param; });

// The object goes into other people's programs with syscall() as its only
// outside reference (see ObjectShape), so it carries no stack protector; the
// control-flow markers add no reference and are there.
TEST(ObjectHardening, OwnCodeCarriesControlFlowMarkers)
{
    EXPECT_NE(first_instruction(installed("object"), "procsched").find("endbr64"), std::string::npos);
}

}  // namespace
