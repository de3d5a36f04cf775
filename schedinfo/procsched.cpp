// procsched: the wrapper behind libschedinfo.so and schedinfo_obj.o.
//
// Both deliverables come from this one file. It is built so that its only
// outside reference is the C library's syscall(): no C++ runtime, no
// exceptions, no statics, no output.

#include "procsched.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>

// schedinfo_obj.o is promised to hold no position-independent code. The
// compiler defines __pic__ or __pie__ exactly when it generates such code, so
// the object's build holds the promise itself: a flag that turns it on stops
// the build here. (The generated code cannot show it: procsched's one call
// takes the same relocation either way.)
#if defined(SCHEDINFO_NO_PIC) && (defined(__pic__) || defined(__pie__))
#error "schedinfo_obj.o must be compiled without position-independent code (-fno-pic -fno-pie)"
#endif

namespace {

const long procsched_call = 377;

// The service writes up to 88 bytes and reads no length from us, so the area
// must be exactly this large; the first five words are the caller's record.
struct procsched_reply {
    uint64_t word[11];
};
static_assert(sizeof(procsched_reply) == 88, "the service writes 88 bytes");

}  // namespace

extern "C" __attribute__((visibility("default"))) int64_t procsched(int32_t selector, procsched_info *info)
{
    if (info == nullptr) {
        // Refused as the kernel would refuse a bad address, but without the
        // kernel entry, so errno stays the caller's.
        return -EFAULT;
    }
    procsched_reply reply;
    // selector goes through the variadic call as the 32-bit int it is.
    const int64_t status = syscall(procsched_call, selector, &reply);
    if (status == 0) {
        info->word0 = reply.word[0];
        info->word1 = reply.word[1];
        info->word2 = reply.word[2];
        info->word3 = reply.word[3];
        info->word4 = reply.word[4];
    }
    return status;
}
