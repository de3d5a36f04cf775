/*
 * Answers call 377 from a signal handler inside the calling process. Once installed, the filter
 * turns the call into a SIGSYS on the calling thread, and play_service edits the saved registers
 * that the thread resumes with. The script is a plain global shared with that handler, while the
 * observations are atomics because several threads may be in the handler at once.
 */
#include "fake_call377.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstring>

std::atomic<long> fake_call377_entries{0};
std::atomic<std::uint32_t> fake_call377_last_selector{0};
std::atomic<std::uintptr_t> fake_call377_last_reply_address{0};

namespace {

const unsigned call_number = 377;
FakeCallScript script;

void play_service(int, siginfo_t *info, void *context)
{
    // A SIGSYS for any other call number is left unanswered, with its registers untouched.
    if (info->si_syscall != static_cast<int>(call_number)) {
        return;
    }
    auto *registers = static_cast<ucontext_t *>(context)->uc_mcontext.gregs;
    const auto selector = static_cast<std::uint32_t>(registers[REG_RDI]);
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the register holds the reply's address
    auto *reply = reinterpret_cast<unsigned char *>(registers[REG_RSI]);

    std::uint64_t words[11];
    for (int k = 0; k < 11; ++k) {
        words[k] = script.derive_from_selector ? reply_for(selector, k) : script.reply[k];
    }
    // The count is capped at the 88 bytes of words; a count of 40 writes words 0 to 4 and leaves
    // the rest of the caller's area as it was.
    std::memcpy(reply, words, script.reply_bytes < sizeof words ? script.reply_bytes : sizeof words);

    fake_call377_last_selector = selector;
    fake_call377_last_reply_address = reinterpret_cast<std::uintptr_t>(reply);
    ++fake_call377_entries;
    registers[REG_RAX] = script.result;
}

}  // namespace

std::uint64_t reply_for(std::uint32_t selector, int word)
{
    // The word number takes the low eight bits, so selector 5 with word 2 gives 0x502 and no two
    // pairs collide for words 0 to 10.
    return (std::uint64_t{selector} << 8) | static_cast<std::uint64_t>(word);
}

bool fake_call377_install()
{
    struct sigaction action {};
    action.sa_sigaction = play_service;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    // The handler goes in before the filter: a trapped call with no handler would kill the
    // process.
    if (sigaction(SIGSYS, &action, nullptr) != 0) {
        return false;
    }
    // Call numbers differ between architectures, so the architecture is checked first and anything
    // but x86-64 is allowed through. Only number 377 falls through to the trap.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, call_number, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    // Without no_new_privs an unprivileged process may not install a filter. With TSYNC a positive
    // return names a thread that could not be synchronised, so only 0 is success.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program) == 0;
}

void fake_call377_set_script(const FakeCallScript &new_script)
{
    script = new_script;
}
