// procsched against a scripted kernel service, one table of cases run against
// both deliverables: the shared library (loaded with dlopen) and the
// relocatable object (linked into this program).
//
// The shipped emulator (emulator_test) shows what callers see of a reply or an
// error. This covers what no user-facing emulator offers: positive results,
// a reply written in part before a failure, the selector and reply area as
// the service sees them, and callers with replies of their own at once.

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "fake_call377.h"
#include "procsched.h"

namespace {

using procsched_fn = int64_t (*)(int32_t, procsched_info *);

struct Deliverable {
    const char *name;
    procsched_fn call;
};

// GoogleTest prints a parameter through this operator; without it a failure message would show the
// raw bytes of the struct.
std::ostream &operator<<(std::ostream &out, const Deliverable &d)
{
    return out << d.name;
}

// Runs while the globals are initialised, before main, so a failed load is reported with stderr
// and abort rather than a test failure. RTLD_LOCAL keeps the library's procsched out of the global
// symbol scope, apart from the one linked into this program. The handle is never closed, which
// keeps the returned pointer valid for every test.
procsched_fn from_shared_library()
{
    void *library = dlopen(SCHEDINFO_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::fprintf(stderr, "dlopen: %s\n", dlerror());
        std::abort();
    }
    return reinterpret_cast<procsched_fn>(dlsym(library, "procsched"));
}

const Deliverable deliverables[] = {{"SharedLibrary", from_shared_library()}, {"Object", &procsched}};

// The record with guard words behind it: nothing may be written past it.
struct Guarded {
    // The record's five words and the six guard words make eleven, the size of a full 88-byte
    // reply. A reply copied whole into the record would therefore land in the guard, where the
    // comparison sees it.
    procsched_info info;
    std::uint64_t guard[6];
};

const std::uint64_t marker = 0xdeadbeefcafef00dULL;

// The five record words differ from one another, so a write that merely moved one word onto
// another would show too.
Guarded prefilled()
{
    Guarded g{{marker, marker + 1, marker + 2, marker + 3, marker + 4}, {}};
    std::fill(std::begin(g.guard), std::end(g.guard), marker);
    return g;
}

std::vector<std::uint64_t> words_of(const procsched_info &info)
{
    return {info.word0, info.word1, info.word2, info.word3, info.word4};
}

// Word k repeats the hexadecimal digit k + 1: word 0 is 0x1111111111111111 and word 10 is
// 0xbbbbbbbbbbbbbbbb. A word that ends up in the wrong place is easy to recognise.
FakeCallScript replying(long result, std::size_t bytes)
{
    FakeCallScript script;
    script.result = result;
    script.reply_bytes = bytes;
    for (int k = 0; k < 11; ++k) {
        script.reply[k] = 0x1111111111111111ULL * static_cast<std::uint64_t>(k + 1);
    }
    return script;
}

class Procsched : public testing::TestWithParam<Deliverable> {};

// The first two fields script the service; the last two are what the caller must then see. An
// error of 0 means that errno stays as the test set it.
struct Failure {
    long result;
    std::size_t reply_bytes;
    int64_t status;
    int error;
};

TEST_P(Procsched, AnyOtherResultLeavesTheRecordAlone)
{
    // The C library treats -4095 to -1 as error numbers, so -4095 becomes -1 with errno 4095,
    // while -4096 lies just outside and comes back as it is. Most cases also write some reply,
    // which must not reach the caller's record when the result is not 0.
    for (const Failure &f : {Failure{-EINVAL, 0, -1, EINVAL}, Failure{-EPERM, 40, -1, EPERM},
                             Failure{-EFAULT, 88, -1, EFAULT}, Failure{-4095, 16, -1, 4095}, Failure{1, 88, 1, 0},
                             Failure{7, 40, 7, 0}, Failure{LONG_MAX, 88, LONG_MAX, 0}, Failure{-4096, 88, -4096, 0}}) {
        SCOPED_TRACE("service result " + std::to_string(f.result));
        fake_call377_set_script(replying(f.result, f.reply_bytes));
        Guarded g = prefilled();
        const Guarded untouched = g;
        // Calls that do not fail leave errno alone, so a value left by the previous case would
        // otherwise be compared.
        errno = 0;
        EXPECT_EQ(GetParam().call(3, &g.info), f.status);
        EXPECT_EQ(errno, f.error);
        EXPECT_EQ(std::memcmp(&g, &untouched, sizeof g), 0) << "the record was written";
    }
}

TEST_P(Procsched, SelectorReachesTheServiceUnchanged)
{
    fake_call377_set_script(replying(0, 88));
    int local = 0;
    for (const int32_t selector : {0, 1, -1, 377, INT32_MAX, INT32_MIN}) {
        procsched_info info{};
        EXPECT_EQ(GetParam().call(selector, &info), 0);
        // The service sees the selector as 32 unsigned bits, so -1 is expected as 0xffffffff.
        EXPECT_EQ(fake_call377_last_selector, static_cast<std::uint32_t>(selector));
        EXPECT_EQ(words_of(info),
                  (std::vector<std::uint64_t>{0x1111111111111111ULL, 0x2222222222222222ULL, 0x3333333333333333ULL,
                                              0x4444444444444444ULL, 0x5555555555555555ULL}));
    }
    // The reply area lies in the wrapper's stack frame, aligned for words.
    const std::uintptr_t reply = fake_call377_last_reply_address;
    EXPECT_EQ(reply % alignof(std::uint64_t), 0U);
    const auto here = reinterpret_cast<std::uintptr_t>(&local);
    // Subtracts the smaller address from the larger, since an unsigned difference taken the other
    // way would wrap to a huge number. Being within 64 KiB of a local variable places the reply on
    // this thread's stack.
    EXPECT_LT(here > reply ? here - reply : reply - here, 64U * 1024U);
}

TEST_P(Procsched, NullRecordIsRefusedBeforeTheKernel)
{
    // The counter runs on across tests, so it is compared with its value before the call, not with
    // 0. The refusal returns -EFAULT itself and keeps errno, unlike an EFAULT from the service,
    // which gives -1 and sets errno.
    const long before = fake_call377_entries;
    errno = 12345;
    EXPECT_EQ(GetParam().call(1, nullptr), -EFAULT);
    EXPECT_EQ(errno, 12345);
    EXPECT_EQ(fake_call377_entries, before);
}

TEST_P(Procsched, ConcurrentCallersGetTheirOwnReplies)
{
    FakeCallScript script;
    script.derive_from_selector = true;
    // Set before any thread starts, because the handler reads the script without a lock.
    fake_call377_set_script(script);
    const procsched_fn call = GetParam().call;
    std::vector<int> wrong(4, 0);
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
        callers.emplace_back([call, t, &wrong] {
            for (int i = 0; i < 2000; ++i) {
                // Gives each thread a range of its own: thread 1 uses 100000 to 101999. A reply
                // meant for another caller can then never match.
                const auto selector = static_cast<int32_t>(t * 100000 + i);
                procsched_info info{};
                const bool right =
                    call(selector, &info) == 0 &&
                    words_of(info) == std::vector<std::uint64_t>{reply_for(static_cast<std::uint32_t>(selector), 0),
                                                                 reply_for(static_cast<std::uint32_t>(selector), 1),
                                                                 reply_for(static_cast<std::uint32_t>(selector), 2),
                                                                 reply_for(static_cast<std::uint32_t>(selector), 3),
                                                                 reply_for(static_cast<std::uint32_t>(selector), 4)};
                // Each thread writes only its own element, so no lock is needed; the totals are
                // read after the joins.
                wrong[static_cast<std::size_t>(t)] += right ? 0 : 1;
            }
        });
    }
    for (auto &caller : callers) {
        caller.join();
    }
    EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

INSTANTIATE_TEST_SUITE_P(Deliverables, Procsched, testing::ValuesIn(deliverables),
                         [](const auto &p) { return std::string(p.param.name); });

}  // namespace

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    // Must come before the tests run, since their calls are answered only once the filter and
    // handler are in place. A seccomp filter cannot be removed, so it stays until the process
    // ends.
    if (!fake_call377_install()) {
        std::fprintf(stderr, "cannot install the emulated service: %s\n", std::strerror(errno));
        return 1;
    }
    return RUN_ALL_TESTS();
}
