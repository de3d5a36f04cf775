// Preloaded into a program under test to make thread starts, lock set-up and
// task-record allocations fail on demand, to make tries of a lock find it
// held, and to count what the program did with its threads and records.
//
// Settings, from the environment:
//   FAULT_CREATE=all | i,j,...   pthread_create calls (0-based, in call order)
//                                that fail without starting a thread
//   FAULT_CREATE_ERRNO=n         the error they return (default EAGAIN)
//   FAULT_MUTEX_INIT=1           pthread_mutex_init fails with ENOMEM
//   FAULT_SPIN_INIT=1            pthread_spin_init fails with EAGAIN
//   FAULT_LOCK_BUSY=all | i,j,...
//                                pthread_mutex_trylock and pthread_spin_trylock
//                                calls (0-based, counted together) that answer
//                                EBUSY, as if another thread held the lock,
//                                without trying it
//   FAULT_RECORD_BYTES=n         allocations of exactly n bytes (malloc, or
//                                calloc of n bytes in all) are the program's
//                                task records, and are counted
//   FAULT_RECORD=all | i,j,...   those record allocations that return null
//   FAULT_REPORT=path            at exit, write the counters below to path
//
// The report is one line of name=value pairs: calls (pthread_create calls),
// started (successful creates), failed, failed_idle (failures while no
// started thread was waiting to be joined), join_calls, joined (successful
// joins), records (record allocations), records_failed, lock_tries (trylock
// calls) and lock_busy (those answered EBUSY here).
//
// malloc and calloc pass through here, so nothing on those paths may
// allocate: the plans live in fixed arrays, parsed before main.

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using create_fn = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
using join_fn = int (*)(pthread_t, void **);
using malloc_fn = void *(*)(std::size_t);
using calloc_fn = void *(*)(std::size_t, std::size_t);

std::atomic<long> calls{0};
std::atomic<long> started{0};
std::atomic<long> failed{0};
std::atomic<long> failed_idle{0};
std::atomic<long> join_calls{0};
std::atomic<long> joined{0};
std::atomic<long> records{0};
std::atomic<long> records_failed{0};
std::atomic<long> lock_tries{0};
std::atomic<long> lock_busy{0};

// Which calls of a kind fail: all of them, or those listed.
struct Plan {
    bool all = false;
    int count = 0;
    long listed[64] = {};

    bool includes(long call) const
    {
        if (all) {
            return true;
        }
        for (int k = 0; k < count; ++k) {
            if (listed[k] == call) {
                return true;
            }
        }
        return false;
    }
};

Plan parse_plan(const char *name)
{
    Plan plan;
    const char *text = std::getenv(name);
    if (text == nullptr) {
        return plan;
    }
    if (std::strcmp(text, "all") == 0) {
        plan.all = true;
        return plan;
    }
    for (const char *p = text; plan.count < 64;) {
        char *end = nullptr;
        const long call = std::strtol(p, &end, 10);
        if (end == p) {
            break;
        }
        plan.listed[plan.count++] = call;
        p = (*end == ',') ? end + 1 : end;
    }
    return plan;
}

Plan create_plan;
Plan record_plan;
Plan busy_plan;
// Zero until the settings are read: allocations before main are never
// counted as records.
std::atomic<std::size_t> record_bytes{0};

__attribute__((constructor(101))) void read_settings()
{
    create_plan = parse_plan("FAULT_CREATE");
    record_plan = parse_plan("FAULT_RECORD");
    busy_plan = parse_plan("FAULT_LOCK_BUSY");
    if (const char *bytes = std::getenv("FAULT_RECORD_BYTES")) {
        record_bytes = std::strtoul(bytes, nullptr, 10);
    }
}

bool setting_on(const char *name)
{
    const char *value = std::getenv(name);
    return value != nullptr && std::strcmp(value, "1") == 0;
}

// Looks up the next definition of an allocation function. The look-up may
// allocate itself: such an allocation, made by the thread that is looking up,
// is answered with null rather than recursing. The guard is that thread's
// alone, so another thread that allocates meanwhile looks the function up for
// itself instead of being refused. (Initial-exec: reaching the guard must not
// allocate either.)
template <typename Fn>
Fn next_definition(std::atomic<Fn> &cache, const char *name)
{
    Fn fn = cache.load(std::memory_order_acquire);
    if (fn == nullptr) {
        __attribute__((tls_model("initial-exec"))) static thread_local bool resolving = false;
        if (resolving) {
            return nullptr;
        }
        resolving = true;
        fn = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
        cache.store(fn, std::memory_order_release);
        resolving = false;
    }
    return fn;
}

// True when this allocation is a task record that is to fail.
bool record_fails(std::size_t bytes)
{
    const std::size_t wanted = record_bytes.load(std::memory_order_relaxed);
    if (wanted == 0 || bytes != wanted) {
        return false;
    }
    if (record_plan.includes(records++)) {
        ++records_failed;
        return true;
    }
    return false;
}

void write_report()
{
    const char *path = std::getenv("FAULT_REPORT");
    if (path == nullptr) {
        return;
    }
    // A report that cannot be written is missing, and the test that reads it
    // fails for that; there is nobody else to tell.
    if (FILE *file = std::fopen(path, "w")) {
        (void)std::fprintf(file,
                           "calls=%ld started=%ld failed=%ld failed_idle=%ld join_calls=%ld joined=%ld records=%ld "
                           "records_failed=%ld lock_tries=%ld lock_busy=%ld\n",
                           calls.load(), started.load(), failed.load(), failed_idle.load(), join_calls.load(),
                           joined.load(), records.load(), records_failed.load(), lock_tries.load(), lock_busy.load());
        (void)std::fclose(file);
    }
}

struct ReportAtExit {
    ~ReportAtExit() { write_report(); }
} report_at_exit;

}  // namespace

extern "C" int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *), void *arg)
{
    static const auto real = reinterpret_cast<create_fn>(dlsym(RTLD_NEXT, "pthread_create"));
    const long call = calls++;
    if (create_plan.includes(call)) {
        ++failed;
        if (started.load() == joined.load()) {
            ++failed_idle;
        }
        const char *code = std::getenv("FAULT_CREATE_ERRNO");
        return code != nullptr ? static_cast<int>(std::strtol(code, nullptr, 10)) : EAGAIN;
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
    ++join_calls;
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

// True when this try of a lock is to find it held.
bool try_finds_busy()
{
    if (busy_plan.includes(lock_tries++)) {
        ++lock_busy;
        return true;
    }
    return false;
}

extern "C" int pthread_mutex_trylock(pthread_mutex_t *mutex)
{
    using try_fn = int (*)(pthread_mutex_t *);
    static const auto real = reinterpret_cast<try_fn>(dlsym(RTLD_NEXT, "pthread_mutex_trylock"));
    return try_finds_busy() ? EBUSY : real(mutex);
}

extern "C" int pthread_spin_trylock(pthread_spinlock_t *lock)
{
    using try_fn = int (*)(pthread_spinlock_t *);
    static const auto real = reinterpret_cast<try_fn>(dlsym(RTLD_NEXT, "pthread_spin_trylock"));
    return try_finds_busy() ? EBUSY : real(lock);
}

extern "C" void *malloc(std::size_t bytes)
{
    static std::atomic<malloc_fn> real{nullptr};
    if (record_fails(bytes)) {
        errno = ENOMEM;
        return nullptr;
    }
    const malloc_fn next = next_definition(real, "malloc");
    return next != nullptr ? next(bytes) : nullptr;
}

extern "C" void *calloc(std::size_t count, std::size_t size)
{
    static std::atomic<calloc_fn> real{nullptr};
    // An overflowing product is no record; the real calloc refuses it.
    if (size == 0 || count <= static_cast<std::size_t>(-1) / size) {
        if (record_fails(count * size)) {
            errno = ENOMEM;
            return nullptr;
        }
    }
    const calloc_fn next = next_definition(real, "calloc");
    return next != nullptr ? next(count, size) : nullptr;
}
