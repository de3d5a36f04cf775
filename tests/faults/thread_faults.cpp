// Preloaded into a program under test to make thread and lock set-up fail on
// demand, and to count what the program did with its threads.
//
// Settings, from the environment:
//   FAULT_CREATE=all | i,j,...   pthread_create calls (0-based, in call order)
//                                that fail without starting a thread
//   FAULT_CREATE_ERRNO=n         the error they return (default EAGAIN)
//   FAULT_MUTEX_INIT=1           pthread_mutex_init fails with ENOMEM
//   FAULT_SPIN_INIT=1            pthread_spin_init fails with EAGAIN
//   FAULT_REPORT=path            at exit, write the counters below to path
//
// Counters: calls, started (successful creates), failed, failed_idle
// (failures while no started thread was waiting to be joined), joined.

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

namespace {

using create_fn = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
using join_fn = int (*)(pthread_t, void **);

std::atomic<long> calls{0};
std::atomic<long> started{0};
std::atomic<long> failed{0};
std::atomic<long> failed_idle{0};
std::atomic<long> joined{0};

bool setting_on(const char *name)
{
    const char *value = std::getenv(name);
    return value != nullptr && std::strcmp(value, "1") == 0;
}

bool create_should_fail(long call)
{
    static const std::string plan = [] {
        const char *value = std::getenv("FAULT_CREATE");
        return std::string(value != nullptr ? value : "");
    }();
    if (plan == "all") {
        return true;
    }
    static const std::set<long> listed = [] {
        std::set<long> result;
        const char *p = plan.c_str();
        for (;;) {
            char *end = nullptr;
            const long call = std::strtol(p, &end, 10);
            if (end == p) {
                break;
            }
            result.insert(call);
            p = (*end == ',') ? end + 1 : end;
        }
        return result;
    }();
    return listed.count(call) != 0;
}

void write_report()
{
    const char *path = std::getenv("FAULT_REPORT");
    if (path == nullptr) {
        return;
    }
    if (FILE *file = std::fopen(path, "w")) {
        std::fprintf(file, "calls=%ld started=%ld failed=%ld failed_idle=%ld joined=%ld\n", calls.load(),
                     started.load(), failed.load(), failed_idle.load(), joined.load());
        std::fclose(file);
    }
}

struct ReportAtExit {
    ~ReportAtExit() { write_report(); }
} report_at_exit;

} // namespace

extern "C" int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *), void *arg)
{
    static const auto real = reinterpret_cast<create_fn>(dlsym(RTLD_NEXT, "pthread_create"));
    const long call = calls++;
    if (create_should_fail(call)) {
        ++failed;
        if (started.load() == joined.load()) {
            ++failed_idle;
        }
        const char *code = std::getenv("FAULT_CREATE_ERRNO");
        return code != nullptr ? std::atoi(code) : EAGAIN;
    }
    const int rc = real(thread, attr, start, arg);
    if (rc == 0) {
        ++started;
    }
    return rc;
}

extern "C" int pthread_join(pthread_t thread, void **result)
{
    static const auto real = reinterpret_cast<join_fn>(dlsym(RTLD_NEXT, "pthread_join"));
    const int rc = real(thread, result);
    if (rc == 0) {
        ++joined;
    }
    return rc;
}

extern "C" int pthread_mutex_init(pthread_mutex_t *mutex, const pthread_mutexattr_t *attr)
{
    using init_fn = int (*)(pthread_mutex_t *, const pthread_mutexattr_t *);
    static const auto real = reinterpret_cast<init_fn>(dlsym(RTLD_NEXT, "pthread_mutex_init"));
    return setting_on("FAULT_MUTEX_INIT") ? ENOMEM : real(mutex, attr);
}

extern "C" int pthread_spin_init(pthread_spinlock_t *lock, int shared)
{
    using init_fn = int (*)(pthread_spinlock_t *, int);
    static const auto real = reinterpret_cast<init_fn>(dlsym(RTLD_NEXT, "pthread_spin_init"));
    return setting_on("FAULT_SPIN_INIT") ? EAGAIN : real(lock, shared);
}
