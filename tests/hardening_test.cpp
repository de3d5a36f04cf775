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
    std::string name;         // in the tree under test: installed_<name>
    bool program;             // an executable, else a shared object
    bool prints_with_printf;  // calls printf, which fortifying turns into __printf_chk
    bool has_stack_buffer;    // has a local array, which the stack protector guards
};

std::ostream &operator<<(std::ostream &out, const Installed &file)
{
    return out << file.name;
}

class Hardening : public testing::TestWithParam<Installed> {
protected:
    const std::string &path() const { return path_of("installed_" + GetParam().name); }

    std::set<std::string> undefined() const { return symbols({"--dynamic", "--undefined-only", path()}); }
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

TEST_P(Hardening, PrintfIsFortified)
{
    if (!GetParam().prints_with_printf) {
        return;
    }
    // glibc fortifies printf through __builtin_va_arg_pack, which clang lacks;
    // for C it falls back on a macro, for C++ on nothing.
    if (tree_setting("cxx_compiler") == "Clang") {
        GTEST_SKIP() << "clang++ cannot fortify printf";
    }
    const auto calls = undefined();
    EXPECT_TRUE(calls.count("U __printf_chk") == 1 && calls.count("U printf") == 0) << testing::PrintToString(calls);
}

TEST_P(Hardening, StackBuffersAreProtected)
{
    EXPECT_EQ(undefined().count("U __stack_chk_fail"), GetParam().has_stack_buffer ? 1U : 0U)
        << "the stack protector's hook is referenced where a function has a stack buffer, and only there";
}

TEST_P(Hardening, CodeCarriesControlFlowMarkers)
{
    EXPECT_NE(tool("objdump", {"--disassemble", "--no-show-raw-insn", path()}).find("endbr64"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Deliverables, Hardening,
    testing::Values(Installed{"fold_sum", true, true, false}, Installed{"mutex_total", true, false, true},
                    Installed{"spin_total", true, false, true}, Installed{"record_print", true, true, false},
                    Installed{"adder", true, false, true}, Installed{"library", false, false, true},
                    Installed{"emulator", false, false, true}),
    [](const auto &p) { return p.param.name; });

// The object goes into other people's programs with syscall() as its only
// outside reference (see ObjectShape), so it carries no stack protector; the
// control-flow markers add no reference and are there.
TEST(ObjectHardening, CodeCarriesControlFlowMarkers)
{
    EXPECT_NE(tool("objdump", {"--disassemble", "--no-show-raw-insn", path_of("installed_object")}).find("endbr64"),
              std::string::npos);
}

}  // namespace
