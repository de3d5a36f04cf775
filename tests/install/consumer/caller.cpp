// An outside C++ caller of procsched, built against the installed tree with
// find_package(schedinfo).
#include <procsched.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

int main()
{
    procsched_info info{};
    const int64_t status = procsched(0, &info);
    if (status == 0) {
        std::printf("status=0 words=%" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64 "\n", info.word0,
                    info.word1, info.word2, info.word3, info.word4);
        return 0;
    }
    const char *name = strerrorname_np(errno);
    std::printf("status=%" PRId64 " errno=%s\n", status, name != nullptr ? name : "?");
    return 0;
}
