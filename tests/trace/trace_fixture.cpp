// trace_fixture: what the thread tracer's tests need a program to do that the
// summing programs never do, one mode a run:
//
//   trace_fixture locks   worker 0 works 2 ms of its own processor time,
//                         then takes a mutex and a spin lock that nobody
//                         else uses; worker 1 asks for a mutex the main
//                         thread holds, and once it sleeps waiting for it,
//                         the main thread starts and joins worker 2, which
//                         does nothing, and only then lets the mutex go: all
//                         of worker 2's life from its create call to the end
//                         of its join, worker 1 spends off the processor.
//                         Prints "worker 1 waited", or, when worker 1 got the
//                         mutex while the main thread held it, says so on
//                         standard error and exits 1.
//   trace_fixture fork    starts and joins a worker, then forks; the child
//                         starts and joins one worker and ends; the parent
//                         waits for it, then starts and joins one more.
//                         Prints "parent P child C" (their process ids);
//                         exits 1 when anything failed.
//
// Every wait here ends by a state reached, not by a time: the main thread
// reads the worker's state from /proc until the kernel has it asleep.

#include <pthread.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

pthread_mutex_t free_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_spinlock_t free_spin;
pthread_mutex_t held_mutex = PTHREAD_MUTEX_INITIALIZER;
std::atomic<pid_t> waiter_tid{0};
std::atomic<bool> waiter_inside{false};
int shared_count;

// The calling thread's processor time so far, in nanoseconds.
std::int64_t thread_cpu()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

// Measured by the thread's own clock, the one the tracer reads around the
// run, so that no load on the machine can make the run show less.
constexpr std::int64_t worker_0_work_ns = 2000000;

void *take_free_locks(void * /*unused*/)
{
    const std::int64_t began = thread_cpu();
    while (thread_cpu() - began < worker_0_work_ns) {
    }
    pthread_mutex_lock(&free_mutex);
    ++shared_count;
    pthread_mutex_unlock(&free_mutex);
    pthread_spin_lock(&free_spin);
    ++shared_count;
    pthread_spin_unlock(&free_spin);
    return nullptr;
}

void *wait_for_held_mutex(void * /*unused*/)
{
    waiter_tid.store(gettid());
    pthread_mutex_lock(&held_mutex);
    waiter_inside.store(true);
    ++shared_count;
    pthread_mutex_unlock(&held_mutex);
    return nullptr;
}

void *do_nothing(void * /*unused*/)
{
    return nullptr;
}

// True once the thread sleeps in the kernel (state S in its stat line, the
// first field after the command's name in parentheses).
bool asleep(pid_t tid)
{
    char path[64];
    (void)std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
    FILE *file = std::fopen(path, "r");
    if (file == nullptr) {
        return false;
    }
    char line[512] = {};
    const bool read = std::fgets(line, sizeof line, file) != nullptr;
    (void)std::fclose(file);
    const char *name_end = read ? std::strrchr(line, ')') : nullptr;
    return name_end != nullptr && name_end[1] == ' ' && name_end[2] == 'S';
}

bool run_worker(void *(*start)(void *))
{
    pthread_t worker;
    return pthread_create(&worker, nullptr, start, nullptr) == 0 && pthread_join(worker, nullptr) == 0;
}

int locks()
{
    if (pthread_spin_init(&free_spin, PTHREAD_PROCESS_PRIVATE) != 0 || !run_worker(take_free_locks)) {
        (void)std::fputs("trace_fixture: worker 0 failed\n", stderr);
        return 1;
    }
    pthread_mutex_lock(&held_mutex);
    pthread_t waiter;
    if (pthread_create(&waiter, nullptr, wait_for_held_mutex, nullptr) != 0) {
        (void)std::fputs("trace_fixture: worker 1 could not start\n", stderr);
        return 1;
    }
    while (waiter_tid.load() == 0) {
        sched_yield();
    }
    while (!asleep(waiter_tid.load()) && !waiter_inside.load()) {
        sched_yield();
    }
    const bool excluded = !waiter_inside.load();
    const bool second_ran = run_worker(do_nothing);
    pthread_mutex_unlock(&held_mutex);
    pthread_join(waiter, nullptr);
    if (!second_ran) {
        (void)std::fputs("trace_fixture: worker 2 failed\n", stderr);
        return 1;
    }
    if (!excluded) {
        (void)std::fputs("trace_fixture: worker 1 took the mutex the main thread held\n", stderr);
        return 1;
    }
    (void)std::puts("worker 1 waited");
    return 0;
}

int forks()
{
    if (!run_worker(do_nothing)) {
        return 1;
    }
    const pid_t child = fork();
    if (child < 0) {
        return 1;
    }
    if (child == 0) {
        // The child ends by returning from main, so that what runs at exit
        // (the tracer's writing of its record) runs in it too.
        return run_worker(do_nothing) ? 0 : 1;
    }
    int status = 0;
    const bool child_ok = waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!run_worker(do_nothing) || !child_ok) {
        return 1;
    }
    (void)std::printf("parent %d child %d\n", static_cast<int>(getpid()), static_cast<int>(child));
    return 0;
}

}  // namespace

int main(int argc, char *argv[])
{
    if (argc == 2 && std::strcmp(argv[1], "locks") == 0) {
        return locks();
    }
    if (argc == 2 && std::strcmp(argv[1], "fork") == 0) {
        return forks();
    }
    (void)std::fputs("usage: trace_fixture locks|fork\n", stderr);
    return 2;
}
