// The seccomp filter for call 377 (filter.h).

#include "filter.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "failure.h"

namespace launcher {

namespace {

// A filter that answers some calls itself also answers a call 377 whose
// third argument is this word (one that no address or count takes, and
// that call 377 does not read) with this error, so that a launcher started
// under it can tell that an outer launcher answers first, for any
// selector. A probe that reaches its own listener is answered with
// probe_reply.
const std::uint64_t probe_word = 0x7363686564696e66;  // "schedinf"
const int probe_mark = 4095;
const long probe_reply = 0x50524f42;

// Where the launcher cannot supervise, its line says what still serves.
const char *const preload = "the preload, libschedinfo_emulator.so, still serves here";

// The kernel's filters take at most this many instructions.
const std::size_t most_instructions = 4096;

// Where an argument's low and high 32 bits lie in what the filter reads.
constexpr std::uint32_t low_word(int argument)
{
    return static_cast<std::uint32_t>(offsetof(seccomp_data, args) + 8 * static_cast<std::size_t>(argument));
}
constexpr std::uint32_t high_word(int argument)
{
    return low_word(argument) + 4;
}

std::uint32_t errno_action(int error)
{
    return SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(error) & SECCOMP_RET_DATA);
}

// What a rule's calls need: the filter's own error, or the listener.
std::uint32_t action_of(const emulator::Rule &rule)
{
    if (rule.count == 0 && rule.answer == emulator::Answer::error) {
        return errno_action(rule.error);
    }
    if (rule.count == 0 && rule.answer == emulator::Answer::status && rule.status >= -4095 && rule.status <= -1) {
        return errno_action(static_cast<int>(-rule.status));
    }
    return SECCOMP_RET_USER_NOTIF;
}

bool answers_itself(const Plan &plan)
{
    bool errors = (plan.others & SECCOMP_RET_ACTION_FULL) == SECCOMP_RET_ERRNO;
    for (std::size_t k = 0; k < plan.listed; ++k) {
        errors = errors || (plan.actions[k] & SECCOMP_RET_ACTION_FULL) == SECCOMP_RET_ERRNO;
    }
    return errors;
}

// The plan as the kernel's filter: how many instructions were written.
std::size_t write_filter(const Plan &plan, sock_filter *code)
{
    std::size_t at = 0;
    const auto put = [&](sock_filter instruction) { code[at++] = instruction; };
    // Call 377 of the x86-64 table alone: x32's calls carry a flag in their
    // number, and the i386 table's 377 is another call.
    put(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
    put(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0));
    put(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    put(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    put(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, emulated_call, 1, 0));
    put(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    if (answers_itself(plan)) {
        put(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, high_word(2)));
        put(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(probe_word >> 32), 0, 3));
        put(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, low_word(2)));
        put(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(probe_word), 0, 1));
        put(BPF_STMT(BPF_RET | BPF_K, errno_action(probe_mark)));
    }
    // The selector as the service reads it: the register's low 32 bits,
    // whatever its upper ones hold.
    put(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, low_word(0)));
    for (std::size_t k = 0; k < plan.listed; ++k) {
        put(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, plan.selectors[k], 0, 1));
        put(BPF_STMT(BPF_RET | BPF_K, plan.actions[k]));
    }
    put(BPF_STMT(BPF_RET | BPF_K, plan.others));
    return at;
}

// Sends the probe's answer, the listener's mark.
void answer_probe(int listener)
{
    alignas(std::uint64_t) unsigned char buffer[512] = {};
    if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, buffer) != 0) {
        return;
    }
    seccomp_notif notification{};
    std::memcpy(&notification, buffer, sizeof notification);
    alignas(std::uint64_t) unsigned char answer[512] = {};
    seccomp_notif_resp response{};
    response.id = notification.id;
    response.val = probe_reply;
    std::memcpy(answer, &response, sizeof response);
    (void)ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, answer);
}

// The child that calls: each selector in turn, named in *trying first;
// it reports the first answer that is not the listener's.
[[noreturn]] void probe(const std::uint32_t *tried, std::size_t count, volatile std::uint32_t *trying, int report)
{
    for (std::size_t k = 0; k < count; ++k) {
        *trying = tried[k];
        const long got = syscall(emulated_call, tried[k], 0, probe_word);
        if (got != probe_reply) {
            const int answer = got == -1 ? errno : 0;
            [[maybe_unused]] const ssize_t written = write(report, &answer, sizeof answer);
            _exit(0);
        }
    }
    _exit(0);
}

}  // namespace

void plan_filter(const emulator::Service &service, Plan *plan)
{
    plan->listed = 0;
    plan->others = SECCOMP_RET_ALLOW;
    if (service.log_path[0] != '\0') {
        plan->others = SECCOMP_RET_USER_NOTIF;
        return;
    }
    // Each selector's first rule, up to the first that takes any selector,
    // which decides for the rest.
    std::size_t end = service.rule_count;
    for (std::size_t k = 0; k < service.rule_count; ++k) {
        if (service.rules[k].any_selector) {
            plan->others = action_of(service.rules[k]);
            end = k;
            break;
        }
    }
    for (std::size_t k = 0; k < end; ++k) {
        const emulator::Rule &rule = service.rules[k];
        bool seen = false;
        for (std::size_t listed = 0; listed < plan->listed && !seen; ++listed) {
            seen = plan->selectors[listed] == rule.selector;
        }
        if (seen) {
            continue;
        }
        if (plan->listed == most_selectors) {
            // Too many to tell apart: every call goes to the listener.
            plan->listed = 0;
            plan->others = SECCOMP_RET_USER_NOTIF;
            return;
        }
        plan->selectors[plan->listed] = rule.selector;
        plan->actions[plan->listed] = action_of(rule);
        ++plan->listed;
    }
    // Those that get what the others get need no instructions of their own.
    std::size_t kept = 0;
    for (std::size_t k = 0; k < plan->listed; ++k) {
        if (plan->actions[k] != plan->others) {
            plan->selectors[kept] = plan->selectors[k];
            plan->actions[kept] = plan->actions[k];
            ++kept;
        }
    }
    plan->listed = kept;
}

bool needs_listener(const Plan &plan)
{
    bool handed = plan.others == SECCOMP_RET_USER_NOTIF;
    for (std::size_t k = 0; k < plan.listed; ++k) {
        handed = handed || plan.actions[k] == SECCOMP_RET_USER_NOTIF;
    }
    return handed;
}

bool needs_filter(const Plan &plan)
{
    return plan.others != SECCOMP_RET_ALLOW || plan.listed > 0;
}

int install_filter(const Plan &plan, int *listener)
{
    static sock_filter code[most_instructions];
    sock_fprog filter{static_cast<unsigned short>(write_filter(plan, code)), code};
    // A waiting caller that a signal interrupts would have its call restarted
    // after it was answered, and answered twice; with this flag (Linux 5.19)
    // only a fatal signal interrupts it once the call is taken. Without it,
    // the answering gives back what an interrupted call was charged, and its
    // line in the log, but a call interrupted as its answer is sent is lost
    // to the kernel and restarted.
    const bool listening = listener != nullptr && needs_listener(plan);
    unsigned long flags = listening ? SECCOMP_FILTER_FLAG_NEW_LISTENER | SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV : 0;
    for (;;) {
        const long fd = syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, &filter);
        if (fd >= 0) {
            if (listener != nullptr) {
                *listener = listening ? static_cast<int>(fd) : -1;
            }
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

bool under_a_filter()
{
    char text[4096];
    const int file = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    const ssize_t length = file >= 0 ? read(file, text, sizeof text - 1) : -1;
    if (file >= 0) {
        (void)close(file);
    }
    if (length <= 0) {
        return true;  // (cannot tell: the probe tells)
    }
    text[length] = '\0';
    const char *mode = std::strstr(text, "\nSeccomp:");
    return mode == nullptr || std::strtol(mode + std::strlen("\nSeccomp:"), nullptr, 10) != 0;
}

int overriding_answer(const Plan &plan, int listener, std::uint32_t *selector)
{
    // The selectors handed over, and one of the others where they are.
    static std::uint32_t tried[most_selectors + 1];
    std::size_t count = 0;
    for (std::size_t k = 0; k < plan.listed; ++k) {
        if (plan.actions[k] == SECCOMP_RET_USER_NOTIF) {
            tried[count++] = plan.selectors[k];
        }
    }
    if (plan.others == SECCOMP_RET_USER_NOTIF) {
        std::uint32_t other = 0;
        for (bool listed = true; listed; other += listed ? 1 : 0) {
            listed = false;
            for (std::size_t k = 0; k < plan.listed && !listed; ++k) {
                listed = plan.selectors[k] == other;
            }
        }
        tried[count++] = other;
    }
    int report[2];
    // cppcheck-suppress invalidFunctionArg ; an anonymous mapping has no file, which mmap is told with -1
    void *shared = mmap(nullptr, sizeof(std::uint32_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (count == 0 || shared == MAP_FAILED || pipe2(report, O_CLOEXEC) != 0) {
        return 0;  // (cannot tell: the program runs, as where nothing answers first)
    }
    auto *trying = static_cast<volatile std::uint32_t *>(shared);
    write_coverage();
    const pid_t child = fork();
    if (child == 0) {
        (void)close(report[0]);
        probe(tried, count, trying, report[1]);
    }
    (void)close(report[1]);
    if (child < 0) {
        (void)close(report[0]);
        return 0;
    }
    // Each call that reaches the listener is answered, until the child
    // reports, or ends.
    for (;;) {
        pollfd watched[2] = {{listener, POLLIN, 0}, {report[0], POLLIN, 0}};
        if (poll(watched, 2, -1) < 0) {
            continue;
        }
        if ((watched[0].revents & POLLIN) != 0) {
            answer_probe(listener);
        }
        if (watched[1].revents != 0) {
            break;
        }
    }
    int answer = 0;
    const bool reported = read(report[0], &answer, sizeof answer) == static_cast<ssize_t>(sizeof answer);
    (void)close(report[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    *selector = *trying;
    (void)munmap(shared, sizeof(std::uint32_t));
    if (reported) {
        return answer != 0 ? answer : -1;
    }
    return WIFSIGNALED(status) ? -1 : 0;
}

void fail_filter(int error)
{
    if (error == EBUSY) {
        fail(bad_setting,
             "cannot supervise call 377: this process is already under a supervisor of system calls (EBUSY: a "
             "schedinfo-emulate with replies, statuses, counts or a log runs under no other, nor in a sandbox that "
             "supervises); %s",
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
    if (error == probe_mark) {
        fail(bad_setting,
             "cannot supervise call 377: an outer schedinfo-emulate answers it with errors itself, which the "
             "kernel puts before this launcher's answers (a schedinfo-emulate with replies, statuses, counts or a "
             "log runs under no other); %s",
             preload);
    }
    fail(bad_setting,
         "cannot supervise call 377: a filter installed before this one answers it itself (selector %d: %s), "
         "which the kernel puts before this launcher's answers; %s",
         static_cast<std::int32_t>(selector), error < 0 ? "its caller killed" : error_name(error), preload);
}

}  // namespace launcher
