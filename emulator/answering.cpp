// The threads that answer calls (answering.h).

#include "answering.h"

#include <linux/seccomp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "caller_memory.h"
#include "failure.h"
#include "filter.h"

namespace launcher {

namespace {

// Buffers for one notification and its answer are as large as this kernel
// makes them (newer kernels may add fields), up to this.
const std::size_t largest_notification = 512;
// Each answer held on its caller (a reply area that its userfaultfd never
// fills in) holds a thread for good, and calls must still be answered: the
// table is far larger than any run needs, and a thread that cannot start is
// tried again (thread_wanted()).
const int most_answerers = 4096;

// The answering: its settings, set once before the first thread starts, and
// its threads. One waits for calls at a time: a call wakes one waiter, and
// two waiting in turn cost each call a wake-up of a thread that has not run
// lately, as much again as the kernel's round trip. A thread about to wait on
// its caller (a reply area slow to fault in) first wakes a parked thread or
// starts a new one; the spare, once the slow answer is done, parks, to be
// woken by the next slow answer.
struct Answering {
    emulator::Service *service = nullptr;
    int listener = -1;
    seccomp_notif_sizes sizes{};

    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t unparked = PTHREAD_COND_INITIALIZER;  // woken for a slow answer, the start and the end
    pthread_t threads[most_answerers] = {};
    int count = 0;  // (these three under lock)
    int parked = 0;
    int wanted = 0;                   // parked threads asked to wake for a slow answer
    std::atomic<int> waiting{0};      // threads waiting for calls, or about to
    std::atomic<bool> let_go{false};  // taken calls may be answered (set under lock, woken by unparked)
    std::atomic<bool> stopping{false};
    int wanted_fd = -1;  // an eventfd, readable once a spare thread could not start
};

Answering answering;

void ignore(int /*number*/) {}

void *answer_calls(void *unused);

// Starts one more answering thread: 0, or why none was started.
int start_thread()
{
    int error = EAGAIN;
    pthread_mutex_lock(&answering.lock);
    if (!answering.stopping.load() && answering.count < most_answerers) {
        pthread_attr_t attributes;
        pthread_attr_init(&attributes);
        pthread_attr_setstacksize(&attributes, std::size_t{256} << 10);
        answering.waiting.fetch_add(1);
        error = pthread_create(&answering.threads[answering.count], &attributes, answer_calls, nullptr);
        if (error == 0) {
            ++answering.count;
        } else {
            answering.waiting.fetch_sub(1);
        }
        pthread_attr_destroy(&attributes);
    }
    pthread_mutex_unlock(&answering.lock);
    return error;
}

// Before an answer that may wait on its caller: another thread takes calls
// meanwhile, a parked one or a new one.
void call_in_spare()
{
    if (answering.waiting.load() > 0) {
        return;
    }
    pthread_mutex_lock(&answering.lock);
    const bool woken = answering.parked > answering.wanted;
    if (woken) {
        ++answering.wanted;
        pthread_cond_signal(&answering.unparked);
    }
    pthread_mutex_unlock(&answering.lock);
    if (!woken && start_thread() != 0) {
        // (under a limit on processes, say): the keeper tries again until
        // one starts or another thread waits for calls again.
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t told = write(answering.wanted_fd, &one, sizeof one);
    }
}

// After an answer: a thread that is not the only one waiting for calls
// parks until a slow answer wants it, or the answering stops.
void park_if_spare()
{
    int waiting = answering.waiting.load();
    while (waiting > 1 && !answering.waiting.compare_exchange_weak(waiting, waiting - 1)) {
    }
    if (waiting <= 1) {
        return;
    }
    pthread_mutex_lock(&answering.lock);
    ++answering.parked;
    while (answering.wanted == 0 && !answering.stopping.load()) {
        pthread_cond_wait(&answering.unparked, &answering.lock);
    }
    if (answering.wanted > 0) {
        --answering.wanted;
    }
    --answering.parked;
    pthread_mutex_unlock(&answering.lock);
    answering.waiting.fetch_add(1);
}

// Whether no process is left under the filter: the kernel then hangs the
// listener up (Linux 5.8), and a wait for a call ends at once with ENOENT,
// again and again.
bool nobody_left()
{
    pollfd listener{answering.listener, POLLIN, 0};
    return poll(&listener, 1, 0) == 1 && (listener.revents & POLLHUP) != 0 && (listener.revents & POLLIN) == 0;
}

// Parks the thread until the answering stops.
void wait_for_the_end()
{
    pthread_mutex_lock(&answering.lock);
    while (!answering.stopping.load()) {
        pthread_cond_wait(&answering.unparked, &answering.lock);
    }
    pthread_mutex_unlock(&answering.lock);
}

// Holds a taken call until the answers may go.
void wait_to_answer()
{
    pthread_mutex_lock(&answering.lock);
    while (!answering.let_go.load() && !answering.stopping.load()) {
        pthread_cond_wait(&answering.unparked, &answering.lock);
    }
    pthread_mutex_unlock(&answering.lock);
}

bool send_response(const seccomp_notif_resp &response)
{
    alignas(std::uint64_t) unsigned char buffer[largest_notification] = {};
    std::memcpy(buffer, &response, sizeof response);
    int result = 0;
    while ((result = ioctl(answering.listener, SECCOMP_IOCTL_NOTIF_SEND, buffer)) < 0 && errno == EINTR) {
    }
    return result == 0;
}

// Answers a call as the outcome says, its line in the log first, so that a
// caller that has its answer finds the line there; a line whose answer did
// not reach its caller is taken back. false when the caller got no answer.
bool send_answer(std::uint64_t id, std::uint32_t selector, const emulator::Outcome &outcome)
{
    const emulator::Service &service = *answering.service;
    seccomp_notif_resp response{};
    response.id = id;
    if (outcome.rule == nullptr) {
        response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    } else if (outcome.error != 0) {
        response.error = -outcome.error;
    } else {
        response.val = outcome.status;
    }
    emulator::LogLine line = outcome.rule == nullptr
                                 ? emulator::log_passed_on(service, selector)
                                 : emulator::log_answer(service, selector, outcome.status, outcome.error);
    if (send_response(response)) {
        return true;
    }
    emulator::withdraw(service, line);
    if (errno == EINVAL && outcome.rule == nullptr) {
        // Before Linux 5.5 a call cannot be passed on: it gets what a kernel
        // without the call answers.
        response.flags = 0;
        response.error = -ENOSYS;
        line = emulator::log_answer(service, selector, -1, ENOSYS);
        if (send_response(response)) {
            return true;
        }
        emulator::withdraw(service, line);
    }
    return false;
}

// Takes one call and answers it: 0, or why none was taken (EINTR; ENOENT for
// a caller gone before its call was taken).
int serve_call()
{
    alignas(std::uint64_t) unsigned char buffer[largest_notification];
    std::memset(buffer, 0, answering.sizes.seccomp_notif);
    if (ioctl(answering.listener, SECCOMP_IOCTL_NOTIF_RECV, buffer) != 0) {
        return errno;
    }
    answering.waiting.fetch_sub(1);
    seccomp_notif notification{};
    std::memcpy(&notification, buffer, sizeof notification);
    const auto selector = static_cast<std::uint32_t>(notification.data.args[0]);
    if (!answering.let_go.load()) {
        wait_to_answer();
    }
    Call call{notification.id, static_cast<pid_t>(notification.pid), answering.listener, call_in_spare};
    const emulator::Outcome outcome =
        emulator::answer(*answering.service, selector, notification.data.args[1], write_into_caller, &call);
    if (!outcome.gone && !send_answer(notification.id, selector, outcome)) {
        emulator::refund(*answering.service, outcome.rule);
    }
    answering.waiting.fetch_add(1);
    return 0;
}

void *answer_calls(void * /*unused*/)
{
    sigset_t wake;
    sigemptyset(&wake);
    sigaddset(&wake, wake_signal());
    (void)pthread_sigmask(SIG_UNBLOCK, &wake, nullptr);
    while (!answering.stopping.load()) {
        const int result = serve_call();
        if (result == ENOENT && nobody_left()) {
            wait_for_the_end();
            break;
        }
        if (result != 0 && result != EINTR && result != ENOENT) {
            break;  // (the listener is gone)
        }
        park_if_spare();
    }
    return nullptr;
}

}  // namespace

void check_notifications()
{
    if (syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &answering.sizes) != 0) {
        fail_filter(errno);
    }
    const seccomp_notif_sizes &sizes = answering.sizes;
    if (sizes.seccomp_notif > largest_notification || sizes.seccomp_notif < sizeof(seccomp_notif) ||
        sizes.seccomp_notif_resp > largest_notification || sizes.seccomp_notif_resp < sizeof(seccomp_notif_resp)) {
        fail(bad_setting, "cannot supervise call 377: this kernel's notifications are of an unknown size");
    }
}

int start_answering(emulator::Service *service, int listener)
{
    answering.service = service;
    answering.listener = listener;
    struct sigaction action {};
    action.sa_handler = ignore;
    sigemptyset(&action.sa_mask);
    (void)sigaction(wake_signal(), &action, nullptr);
    answering.wanted_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (answering.wanted_fd < 0) {
        return errno;
    }
    return start_thread();
}

int thread_wanted()
{
    return answering.wanted_fd;
}

bool start_wanted_thread()
{
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t taken = read(answering.wanted_fd, &count, sizeof count);
    return answering.waiting.load() == 0 && start_thread() != 0;
}

void let_answers_go()
{
    pthread_mutex_lock(&answering.lock);
    answering.let_go.store(true);
    pthread_cond_broadcast(&answering.unparked);
    pthread_mutex_unlock(&answering.lock);
}

void stop_answering(int most_milliseconds)
{
    pthread_mutex_lock(&answering.lock);
    answering.stopping.store(true);
    pthread_cond_broadcast(&answering.unparked);
    const int count = answering.count;
    pthread_mutex_unlock(&answering.lock);
    int rounds = most_milliseconds / 2;
    for (int k = 0; k < count; ++k) {
        // A thread may be between its look at `stopping` and its wait for a
        // call when the signal comes: it is sent again until the thread ends.
        for (; rounds > 0; --rounds) {
            (void)pthread_kill(answering.threads[k], wake_signal());
            timespec deadline{};
            clock_gettime(CLOCK_REALTIME, &deadline);
            deadline.tv_nsec += 2000000;
            if (deadline.tv_nsec >= 1000000000) {
                deadline.tv_sec += 1;
                deadline.tv_nsec -= 1000000000;
            }
            if (pthread_timedjoin_np(answering.threads[k], nullptr, &deadline) == 0) {
                break;
            }
        }
    }
}

int wake_signal()
{
    return SIGRTMAX;
}

}  // namespace launcher
