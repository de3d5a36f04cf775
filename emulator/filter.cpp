// The seccomp filter that hands call 377 to the launcher (filter.h).

#include "filter.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <iterator>

#include "failure.h"
#include "service.h"

namespace launcher {

int install_filter(int *listener)
{
    // Call 377 of the x86-64 table alone: x32's calls carry a flag in their
    // number, and the i386 table's 377 is another call.
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, emulated_call, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog filter{static_cast<unsigned short>(std::size(code)), code};
    // A waiting caller that a signal interrupts would have its call restarted
    // after it was answered, and answered twice; with this flag (Linux 5.19)
    // only a fatal signal interrupts it once the call is taken. Without it,
    // the answering gives back what an interrupted call was charged, and its
    // line in the log, but a call interrupted as its answer is sent is lost
    // to the kernel and restarted.
    unsigned long flags = SECCOMP_FILTER_FLAG_NEW_LISTENER | SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV;
    for (;;) {
        const long fd = syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, &filter);
        if (fd >= 0) {
            *listener = static_cast<int>(fd);
            return 0;
        }
        if (errno == EINVAL && (flags & SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV) != 0) {
            flags &= ~static_cast<unsigned long>(SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV);
        } else if (errno == EACCES && prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) == 0) {
            // Without the privilege to filter, a process may still filter
            // itself once it has given up gaining privileges through exec.
            if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
                return errno;
            }
        } else {
            return errno;
        }
    }
}

void fail_filter(int error)
{
    const char *const preload = "the preload, libschedinfo_emulator.so, still serves here";
    if (error == EBUSY) {
        fail(bad_setting,
             "cannot supervise call 377: this process is already under a supervisor of system calls (EBUSY: "
             "schedinfo-emulate does not nest, in itself or in a sandbox that supervises); %s",
             preload);
    }
    if (error == EINVAL || error == ENOSYS) {
        fail(bad_setting,
             "cannot supervise call 377: this kernel cannot hand system calls to a supervisor (%s: seccomp user "
             "notification needs Linux 5.0 or later); %s",
             error_name(error), preload);
    }
    fail(bad_setting, "cannot supervise call 377: the kernel refused (%s: %s); %s", error_name(error),
         emulator::describe(error), preload);
}

void fail_overridden(int error, std::uint32_t selector)
{
    fail(bad_setting,
         "cannot supervise call 377: a filter installed before this one answers it itself (selector %d: %s), "
         "and the kernel ranks that answer above this launcher's (an outer schedinfo-emulate's --errno or error "
         "rules, or a sandbox); the preload, libschedinfo_emulator.so, still serves here",
         static_cast<std::int32_t>(selector), error_name(error));
}

}  // namespace launcher
