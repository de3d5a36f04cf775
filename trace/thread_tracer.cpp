// libthread_tracer.so: preloaded by tools/trace into fold_sum, mutex_total or
// spin_total, unchanged, to record what their threads do: every
// pthread_create and pthread_join call of the program, each worker's run from
// its first instruction to its return (or pthread_exit, which fold_sum's
// workers end with), and, inside workers, each wait for a mutex or spin lock
// and each hold of it. tools/trace turns the record into a Trace Event Format
// timeline and a picture (trace_view.py, beside this file).
//
//   THREAD_TRACE_FILE=path   add the record there when the program exits;
//                            unset, nothing is recorded and every call goes
//                            straight on to the C library
//
// Every process that loads the tracer with the variable set (the program, a
// child it forks, a program it starts) adds a record of its own to the file
// as it exits, whole: the file is locked (flock) while a record is written,
// so that the records of processes that end together do not mix. A file
// left by an earlier run is added to, not replaced: remove it first. A
// process ended by a signal or by _exit leaves no record.
//
// A record is text, one event a line, times in nanoseconds of
// CLOCK_MONOTONIC since its origin:
//
//   thread-trace 2 pid P ppid Q origin O events E dropped D incomplete I
//   KIND TID START END NUMBER RESULT OBJECT CPU CONTENDED
//
// P is the process's id, Q its parent's when it began (for a child of fork,
// when it was forked), O the clock's reading at time 0 of the record: when
// the library was loaded, or for a child of fork, its parent's origin, so
// that the two records share one time scale. A child of fork records what
// happens in it from the fork on, its create calls numbered from 0 again.
// KIND is create, join, run, wait_mutex, hold_mutex, wait_spin or hold_spin;
// TID the kernel's id of the thread the event happened on; NUMBER the create
// call's number, from 0 in call order (for run, wait and hold, that of the
// call that started the worker; -1 for join); RESULT what the call returned
// (0 for run, wait and hold: a wait is recorded, with its hold, when the lock
// taken is given back); OBJECT the pthread_t made or joined, or the lock's
// address, in hexadecimal. CPU is, for a run, the processor time in
// nanoseconds its thread used during it (CLOCK_THREAD_CPUTIME_ID, read at
// the run's start and end, which are the moments of those reads; never more
// than the run lasted): less than the run's length by the time the thread
// waited, blocked or preempted, off every processor, and, in a virtual
// machine, by what the kernel counts as taken by its host, which can take in
// the whole of a run of a few microseconds and leave 0. CONTENDED is, for a wait,
// 1 when another thread held the lock at the moment this one asked for it,
// else 0. Both are 0 for the other kinds. Events are listed in the order
// their slots were taken, not by time. D counts events lost to a full buffer,
// I those still being written when the program ended (a worker that was
// running then).
//
// Whether the lock was held is asked of the lock itself, not guessed from
// the times: the lock is tried first (pthread_mutex_trylock or
// pthread_spin_trylock), and only when that finds it held (EBUSY) is the
// program's own call made, to wait. A free lock is then taken by the try.
//
// What the tracer does to the program is kept small: no allocation, no lock
// and no output on the interposed paths, only two clock reads and a slot of a
// buffer mapped at load, taken with one atomic add (and, for a worker's run,
// three reads of its processor time, a system call each, the first before the
// run begins). Its own output goes to the file alone, never to the program's
// streams, so what the program prints and its exit status stay its own.

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

enum Kind : std::uint32_t { unwritten, create, join, run, wait_mutex, hold_mutex, wait_spin, hold_spin };

const char *const kind_names[] = {"?", "create", "join", "run", "wait_mutex", "hold_mutex", "wait_spin", "hold_spin"};

struct Event {
    std::int64_t start;
    std::int64_t end;
    std::int64_t cpu;
    std::uint64_t object;
    std::int32_t tid;
    std::int32_t number;
    std::int32_t result;
    std::int32_t contended;
    // Stored last, with release: an event whose kind is still unwritten was
    // being recorded when the program ended and is left out.
    std::atomic<std::uint32_t> kind;
};

// What a started worker needs to run the program's own start routine; one per
// create call, indexed by its number, which travels to the worker as its
// argument.
struct Handoff {
    void *(*start)(void *);
    void *arg;
};

// Room for fold_sum up to n of about 5.5 million (three events a value) and
// as many create calls; mapped without reserving memory, so only what a run
// uses is ever backed. Beyond that, events are counted as dropped and
// workers run unrecorded.
const std::uint64_t event_capacity = std::uint64_t{1} << 24;
const std::uint64_t handoff_capacity = std::uint64_t{1} << 24;

Event *events;
Handoff *handoffs;
std::atomic<std::uint64_t> next_event{0};
std::atomic<std::uint64_t> dropped{0};
std::atomic<std::uint32_t> next_create{0};
std::int64_t clock_start;
bool recording;
// This process's own: its parent, and its first slot of the buffer (after
// those its parent had taken, for a child of fork, which starts with a copy
// of them).
std::int32_t parent_pid;
std::uint64_t first_slot;

// What a thread knows of itself: its kernel id, and while it runs a
// worker's start routine, that worker's create number plus one and when it
// began, by the clock and by its processor time; the locks it holds, with
// when it asked for each, whether another thread held it then, and when it
// got it. Initial-exec, so that reaching them never allocates.
__attribute__((tls_model("initial-exec"))) thread_local std::int32_t own_tid;
__attribute__((tls_model("initial-exec"))) thread_local std::int32_t worker_plus_one;
__attribute__((tls_model("initial-exec"))) thread_local std::int64_t worker_began;
__attribute__((tls_model("initial-exec"))) thread_local std::int64_t worker_cpu_began;
const int held_capacity = 4;
__attribute__((tls_model("initial-exec"))) thread_local std::uintptr_t held_lock[held_capacity];
__attribute__((tls_model("initial-exec"))) thread_local std::int64_t held_asked[held_capacity];
__attribute__((tls_model("initial-exec"))) thread_local bool held_contended[held_capacity];
__attribute__((tls_model("initial-exec"))) thread_local std::int64_t held_since[held_capacity];

std::int64_t read_clock(clockid_t clock)
{
    timespec t{};
    clock_gettime(clock, &t);
    return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

std::int64_t now()
{
    return read_clock(CLOCK_MONOTONIC);
}

// The calling thread's processor time so far.
std::int64_t thread_cpu()
{
    return read_clock(CLOCK_THREAD_CPUTIME_ID);
}

std::int32_t tid()
{
    if (own_tid == 0) {
        own_tid = static_cast<std::int32_t>(gettid());
    }
    return own_tid;
}

// What an event says besides its kind and thread; cpu is for runs,
// contended for waits.
struct Happened {
    std::int64_t start;
    std::int64_t end;
    std::int32_t number;
    std::int32_t result;
    std::uint64_t object;
    std::int64_t cpu;
    bool contended;
};

void record(Kind kind, const Happened &what)
{
    const std::uint64_t slot = next_event.fetch_add(1, std::memory_order_relaxed);
    if (slot >= event_capacity) {
        dropped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    Event &e = events[slot];
    e.start = what.start;
    e.end = what.end;
    e.cpu = what.cpu;
    e.object = what.object;
    e.tid = tid();
    e.number = what.number;
    e.result = what.result;
    e.contended = what.contended ? 1 : 0;
    e.kind.store(kind, std::memory_order_release);
}

// The next definition of a function the tracer stands in for. Looked up at
// load; a call that comes before that (another library's constructor) looks
// it up for itself.
template <typename Fn>
Fn next_definition(std::atomic<Fn> &cache, const char *name)
{
    Fn fn = cache.load(std::memory_order_acquire);
    if (fn == nullptr) {
        fn = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
        cache.store(fn, std::memory_order_release);
    }
    return fn;
}

using create_fn = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
using join_fn = int (*)(pthread_t, void **);
using exit_fn = void (*)(void *);
using mutex_fn = int (*)(pthread_mutex_t *);
using spin_fn = int (*)(pthread_spinlock_t *);

std::atomic<create_fn> next_create_fn{nullptr};
std::atomic<join_fn> next_join_fn{nullptr};
std::atomic<exit_fn> next_exit_fn{nullptr};
std::atomic<mutex_fn> next_mutex_lock_fn{nullptr};
std::atomic<mutex_fn> next_mutex_trylock_fn{nullptr};
std::atomic<mutex_fn> next_mutex_unlock_fn{nullptr};
std::atomic<spin_fn> next_spin_lock_fn{nullptr};
std::atomic<spin_fn> next_spin_trylock_fn{nullptr};
std::atomic<spin_fn> next_spin_unlock_fn{nullptr};

// Mapped for the whole run: the record is written from it at exit.
void *map_zeroed(std::uint64_t bytes)
{
    const int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
    // cppcheck-suppress invalidFunctionArg ; an anonymous mapping has no file, which mmap is told with -1
    void *area = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, flags, -1, 0);
    // cppcheck-suppress memleak ; a failed mapping holds nothing to release
    return area == MAP_FAILED ? nullptr : area;
}

// In a child of fork, a process of its own with a record of its own. Its one
// thread is a copy of the thread that forked, whose id and worker state were
// the parent's; the events and create calls so far were the parent's too.
// Nothing else runs in the child yet, so nothing here races.
void forked_child()
{
    own_tid = 0;
    worker_plus_one = 0;
    for (int i = 0; i < held_capacity; ++i) {
        held_lock[i] = 0;
    }
    parent_pid = static_cast<std::int32_t>(getppid());
    const std::uint64_t taken = next_event.load(std::memory_order_relaxed);
    first_slot = taken < event_capacity ? taken : event_capacity;
    dropped.store(0, std::memory_order_relaxed);
    // The handoffs are free again: no thread of the parent's runs here.
    next_create.store(0, std::memory_order_relaxed);
}

__attribute__((constructor)) void start_recording()
{
    next_definition(next_create_fn, "pthread_create");
    next_definition(next_join_fn, "pthread_join");
    next_definition(next_exit_fn, "pthread_exit");
    next_definition(next_mutex_lock_fn, "pthread_mutex_lock");
    next_definition(next_mutex_trylock_fn, "pthread_mutex_trylock");
    next_definition(next_mutex_unlock_fn, "pthread_mutex_unlock");
    next_definition(next_spin_lock_fn, "pthread_spin_lock");
    next_definition(next_spin_trylock_fn, "pthread_spin_trylock");
    next_definition(next_spin_unlock_fn, "pthread_spin_unlock");
    if (std::getenv("THREAD_TRACE_FILE") == nullptr) {
        return;
    }
    events = static_cast<Event *>(map_zeroed(event_capacity * sizeof(Event)));
    handoffs = static_cast<Handoff *>(map_zeroed(handoff_capacity * sizeof(Handoff)));
    clock_start = now();
    parent_pid = static_cast<std::int32_t>(getppid());
    recording = events != nullptr && handoffs != nullptr && pthread_atfork(nullptr, nullptr, forked_child) == 0;
}

// Lines go out through one fixed buffer, a write() whenever it fills.
struct Output {
    int fd;
    char text[1 << 16];
    std::size_t used;
};

void flush(Output &out)
{
    std::size_t done = 0;
    while (done < out.used) {
        const ssize_t n = write(out.fd, out.text + done, out.used - done);
        if (n <= 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    out.used = 0;
}

// NOLINTNEXTLINE(cert-dcl50-cpp): printf-style so that the compiler checks each format against its arguments
__attribute__((format(printf, 2, 3))) void put(Output &out, const char *format, ...)
{
    if (sizeof out.text - out.used < 256) {
        flush(out);
    }
    va_list values;
    va_start(values, format);
    const int n = std::vsnprintf(out.text + out.used, sizeof out.text - out.used, format, values);
    va_end(values);
    if (n > 0) {
        out.used += static_cast<std::size_t>(n);
    }
}

Output output;

__attribute__((destructor)) void write_record()
{
    const char *path = std::getenv("THREAD_TRACE_FILE");
    if (!recording || path == nullptr) {
        return;
    }
    // A record that cannot be written is missing, and tools/trace says so;
    // the program's own streams are not the tracer's to write to.
    output.fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (output.fd < 0) {
        return;
    }
    // Unlocked, the record is still written, at the risk of mixing with
    // another's.
    while (flock(output.fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    std::uint64_t taken = next_event.load(std::memory_order_acquire);
    taken = taken < event_capacity ? taken : event_capacity;
    std::uint64_t complete = 0;
    for (std::uint64_t i = first_slot; i < taken; ++i) {
        complete += events[i].kind.load(std::memory_order_acquire) != unwritten ? 1 : 0;
    }
    put(output, "thread-trace 2 pid %d ppid %d origin %lld events %llu dropped %llu incomplete %llu\n",
        static_cast<int>(getpid()), static_cast<int>(parent_pid), static_cast<long long>(clock_start),
        static_cast<unsigned long long>(complete), static_cast<unsigned long long>(dropped.load()),
        static_cast<unsigned long long>(taken - first_slot - complete));
    for (std::uint64_t i = first_slot; i < taken; ++i) {
        const Event &e = events[i];
        const std::uint32_t kind = e.kind.load(std::memory_order_acquire);
        if (kind == unwritten || kind > hold_spin) {
            continue;
        }
        put(output, "%s %d %lld %lld %d %d %llx %lld %d\n", kind_names[kind], static_cast<int>(e.tid),
            static_cast<long long>(e.start - clock_start), static_cast<long long>(e.end - clock_start),
            static_cast<int>(e.number), static_cast<int>(e.result), static_cast<unsigned long long>(e.object),
            static_cast<long long>(e.cpu), static_cast<int>(e.contended));
    }
    flush(output);
    close(output.fd);
}

// The processor time read, and the moment it was read, by the clock: the
// middle of the system call that reads it. The call can take longer than a
// worker's whole run (some 1.5 µs, against a few hundred nanoseconds for
// the work of mutex_total's workers), and reads the time somewhere inside
// itself: were the run to start before the first read and end after the
// last, the two calls' own time would count as time off the processor.
struct Sample {
    std::int64_t at;
    std::int64_t cpu;
};

Sample sample_cpu()
{
    const std::int64_t before = now();
    const std::int64_t cpu = thread_cpu();
    return {before + (now() - before) / 2, cpu};
}

// The end of a worker's run, once: at the return of its start routine or at
// its pthread_exit, whichever comes first. Its processor time, off by no more
// than the halves of the two reads, is kept within the run's length.
void end_run()
{
    if (worker_plus_one != 0) {
        const Sample end = sample_cpu();
        const std::int64_t cpu = end.cpu - worker_cpu_began;
        const std::int64_t wall = end.at - worker_began;
        record(run, {worker_began, end.at, worker_plus_one - 1, 0, 0, cpu < wall ? cpu : wall, false});
        worker_plus_one = 0;
    }
}

void *traced_start(void *packed)
{
    const auto number = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(packed));
    const Handoff handoff = handoffs[number];
    worker_plus_one = static_cast<std::int32_t>(number) + 1;
    // A thread's first system call can cost more than a worker's whole run
    // (some 15 µs on a processor where other threads are being started
    // meanwhile, against 1.5 µs for the next): it is made here, before the
    // run begins, so that the run shows the worker and not that.
    (void)thread_cpu();
    const Sample start = sample_cpu();
    worker_began = start.at;
    worker_cpu_began = start.cpu;
    void *const result = handoff.start(handoff.arg);
    end_run();
    return result;
}

// A lock taken: from when the worker holds it, since when it had waited, and
// whether it found the lock held when it asked. Both events are recorded at
// the release, so that recording the wait does not lengthen the hold.
void lock_taken(std::uintptr_t lock, std::int64_t asked, bool contended)
{
    const std::int64_t got = now();
    for (int i = 0; i < held_capacity; ++i) {
        if (held_lock[i] == 0) {
            held_lock[i] = lock;
            held_asked[i] = asked;
            held_contended[i] = contended;
            held_since[i] = got;
            return;
        }
    }
}

// A lock given back: the hold ends when the release has returned.
void lock_released(Kind wait, Kind hold, std::uintptr_t lock)
{
    const std::int64_t released = now();
    for (int i = 0; i < held_capacity; ++i) {
        if (held_lock[i] == lock) {
            held_lock[i] = 0;
            record(wait, {held_asked[i], held_since[i], worker_plus_one - 1, 0, lock, 0, held_contended[i]});
            record(hold, {held_since[i], released, worker_plus_one - 1, 0, lock, 0, false});
            return;
        }
    }
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int pthread_create(pthread_t *thread, const pthread_attr_t *attr,
                                                                     void *(*start)(void *), void *arg)
{
    const create_fn next = next_definition(next_create_fn, "pthread_create");
    if (!recording) {
        return next(thread, attr, start, arg);
    }
    const std::uint32_t number = next_create.fetch_add(1, std::memory_order_relaxed);
    if (number >= handoff_capacity) {
        dropped.fetch_add(1, std::memory_order_relaxed);
        return next(thread, attr, start, arg);
    }
    handoffs[number] = Handoff{start, arg};
    const std::int64_t asked = now();
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the create number travels by value in the pointer itself
    const int result = next(thread, attr, traced_start, reinterpret_cast<void *>(std::uintptr_t{number}));
    const std::int64_t answered = now();
    record(create, {asked, answered, static_cast<std::int32_t>(number), result, result == 0 ? *thread : 0, 0, false});
    return result;
}

extern "C" __attribute__((visibility("default"))) int pthread_join(pthread_t thread, void **value)
{
    const join_fn next = next_definition(next_join_fn, "pthread_join");
    if (!recording) {
        return next(thread, value);
    }
    const std::int64_t asked = now();
    const int result = next(thread, value);
    record(join, {asked, now(), -1, result, thread, 0, false});
    return result;
}

// No return, as <pthread.h> declares it.
extern "C" __attribute__((visibility("default"))) void pthread_exit(void *value)
{
    end_run();
    next_definition(next_exit_fn, "pthread_exit")(value);
    // The C library's pthread_exit does not return.
    __builtin_unreachable();
}

namespace {

// A worker's lock: tried first, and waited for only when the try finds it
// held. Any other answer of the try (taken, or an error such as EOWNERDEAD
// or EAGAIN) is the answer the program's own call would have given.
template <typename Lock>
int lock_traced(Lock *lock, int (*next_lock)(Lock *), int (*next_try)(Lock *))
{
    if (worker_plus_one == 0) {
        return next_lock(lock);
    }
    const std::int64_t asked = now();
    int result = next_try(lock);
    const bool found_held = result == EBUSY;
    if (found_held) {
        result = next_lock(lock);
    }
    if (result == 0) {
        lock_taken(reinterpret_cast<std::uintptr_t>(lock), asked, found_held);
    }
    return result;
}

template <typename Lock>
int unlock_traced(Lock *lock, int (*next_unlock)(Lock *), Kind wait, Kind hold)
{
    const int result = next_unlock(lock);
    if (worker_plus_one != 0 && result == 0) {
        lock_released(wait, hold, reinterpret_cast<std::uintptr_t>(lock));
    }
    return result;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int pthread_mutex_lock(pthread_mutex_t *mutex)
{
    return lock_traced(mutex, next_definition(next_mutex_lock_fn, "pthread_mutex_lock"),
                       next_definition(next_mutex_trylock_fn, "pthread_mutex_trylock"));
}

extern "C" __attribute__((visibility("default"))) int pthread_mutex_unlock(pthread_mutex_t *mutex)
{
    return unlock_traced(mutex, next_definition(next_mutex_unlock_fn, "pthread_mutex_unlock"), wait_mutex, hold_mutex);
}

extern "C" __attribute__((visibility("default"))) int pthread_spin_lock(pthread_spinlock_t *lock)
{
    return lock_traced(lock, next_definition(next_spin_lock_fn, "pthread_spin_lock"),
                       next_definition(next_spin_trylock_fn, "pthread_spin_trylock"));
}

extern "C" __attribute__((visibility("default"))) int pthread_spin_unlock(pthread_spinlock_t *lock)
{
    return unlock_traced(lock, next_definition(next_spin_unlock_fn, "pthread_spin_unlock"), wait_spin, hold_spin);
}
