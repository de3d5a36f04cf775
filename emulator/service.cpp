#include "service.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace emulator {
namespace {

// A script is read whole; this is more than any test of a caller needs.
const std::size_t largest_script = std::size_t{1} << 20;

// Fills the refusal: "NAME: " and the details. printf-style, so that the
// compiler checks every message's format against its arguments.
// NOLINTNEXTLINE(cert-dcl50-cpp): a parameter pack would give up that check
__attribute__((format(printf, 3, 4))) bool refuse(Refusal *refusal, const char *name, const char *format, ...)
{
    const int used = std::snprintf(refusal->text, sizeof refusal->text, "%s: ", name);
    if (used > 0 && static_cast<std::size_t>(used) < sizeof refusal->text) {
        va_list details;
        va_start(details, format);
        (void)std::vsnprintf(refusal->text + used, sizeof refusal->text - static_cast<std::size_t>(used), format,
                             details);
        va_end(details);
    }
    return false;
}

// path made absolute against the current folder, into room; false with
// errno set when that cannot be done.
bool make_absolute(const char *path, char (&room)[path_room])
{
    std::size_t used = 0;
    if (path[0] != '/') {
        if (getcwd(room, sizeof room) == nullptr) {
            return false;
        }
        used = std::strlen(room);
        if (used > 0 && room[used - 1] != '/') {
            room[used++] = '/';
        }
    }
    const std::size_t length = std::strlen(path);
    if (used + length >= sizeof room) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(room + used, path, length + 1);
    return true;
}

// The whole of a script file, NUL-terminated, for the caller to free; or
// nullptr with the refusal filled. Opened without blocking, so that a FIFO
// is refused rather than waited on, and read to its end: the size a file
// reports is not always what it holds (0 for a /proc file).
char *read_script_file(const char *path, const char *name, const Problem &shown, std::size_t *length, Refusal *refusal)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    struct stat facts {};
    if (fd < 0 || fstat(fd, &facts) != 0) {
        refuse(refusal, name, "%s cannot be read: %s", shown.text, describe(errno));
        if (fd >= 0) {
            (void)close(fd);
        }
        return nullptr;
    }
    char *text = nullptr;
    if (!S_ISREG(facts.st_mode)) {
        refuse(refusal, name, "%s cannot be read: not a regular file", shown.text);
    } else if (static_cast<std::size_t>(facts.st_size) > largest_script) {
        refuse(refusal, name, "%s cannot be read: larger than 1 MiB", shown.text);
    } else if ((text = static_cast<char *>(std::malloc(largest_script + 2))) == nullptr) {
        refuse(refusal, name, "%s cannot be read: out of memory", shown.text);
    }
    // One byte past the largest, to tell a file that grew past it.
    std::size_t got = 0;
    while (text != nullptr && got <= largest_script) {
        const ssize_t more = read(fd, text + got, largest_script + 1 - got);
        if (more < 0 && errno == EINTR) {
            continue;
        }
        if (more < 0) {
            refuse(refusal, name, "%s cannot be read: %s", shown.text, describe(errno));
        } else if (more == 0) {
            break;
        } else {
            got += static_cast<std::size_t>(more);
            continue;
        }
        std::free(text);
        text = nullptr;
    }
    if (text != nullptr && got > largest_script) {
        refuse(refusal, name, "%s cannot be read: larger than 1 MiB", shown.text);
        std::free(text);
        text = nullptr;
    }
    (void)close(fd);
    if (text != nullptr) {
        text[got] = '\0';
        *length = got;
    }
    return text;
}

bool load_script(Service *service, const char *given, const char *name, Refusal *refusal)
{
    Problem shown{};
    quote(given, std::strlen(given), &shown);
    if (!make_absolute(given, service->script_path)) {
        return refuse(refusal, name, "%s cannot be read: %s", shown.text, describe(errno));
    }
    std::size_t length = 0;
    char *text = read_script_file(service->script_path, name, shown, &length, refusal);
    if (text == nullptr) {
        return false;
    }
    const std::size_t capacity = script_capacity(text, length);
    auto *rules = static_cast<Rule *>(std::calloc(capacity, sizeof(Rule)));
    auto *calls_left = static_cast<std::uint64_t *>(std::calloc(capacity, sizeof(std::uint64_t)));
    if (rules == nullptr || calls_left == nullptr) {
        std::free(text);
        std::free(rules);
        std::free(calls_left);
        return refuse(refusal, name, "out of memory for %zu rules", capacity);
    }
    std::size_t count = 0;
    std::size_t bad_line = 0;
    Problem problem{};
    const bool read = read_script(text, length, rules, capacity, &count, &bad_line, &problem);
    std::free(text);
    if (!read) {
        std::free(rules);
        std::free(calls_left);
        return refuse(refusal, name, "%s line %zu: %s", shown.text, bad_line, problem.text);
    }
    for (std::size_t k = 0; k < count; ++k) {
        calls_left[k] = rules[k].count;
    }
    service->rules = rules;
    service->rule_count = count;
    service->calls_left = calls_left;
    return true;
}

// The preload opens the log for each line (see LogOpening). O_CREAT makes it
// again when it was removed or rotated away; O_NONBLOCK keeps a FIFO put in
// its place from blocking the caller.
const int log_flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

bool check_log_for_each_line(Service *service, const Problem &shown, const char *name, Refusal *refusal)
{
    struct stat facts {};
    const bool exists = stat(service->log_path, &facts) == 0;
    const int fd = exists && !S_ISREG(facts.st_mode) ? -1 : open(service->log_path, log_flags, 0666);
    const int error = errno;
    const bool regular = fd >= 0 && fstat(fd, &facts) == 0 && S_ISREG(facts.st_mode);
    if (fd >= 0) {
        (void)close(fd);
    }
    if (!regular) {
        return refuse(refusal, name, "%s cannot be opened for appending: %s", shown.text,
                      fd >= 0 || exists ? "not a regular file" : describe(error));
    }
    service->log_cut = true;
    return true;
}

// The descriptor that path names among this process's own, as /dev/stderr
// or /dev/fd/2 does; -1 when it names none.
int own_descriptor(const char *path)
{
    static const struct {
        const char *name;
        int fd;
    } streams[] = {{"/dev/stdin", 0}, {"/dev/stdout", 1}, {"/dev/stderr", 2}};
    for (const auto &stream : streams) {
        if (std::strcmp(path, stream.name) == 0) {
            return stream.fd;
        }
    }
    for (const char *folder : {"/dev/fd/", "/proc/self/fd/"}) {
        const std::size_t length = std::strlen(folder);
        if (std::strncmp(path, folder, length) != 0 || path[length] == '\0') {
            continue;
        }
        int fd = 0;
        for (const char *p = path + length; *p != '\0'; ++p) {
            if (*p < '0' || *p > '9' || fd > 100000000) {
                return -1;
            }
            fd = fd * 10 + (*p - '0');
        }
        return fd;
    }
    return -1;
}

// The launcher opens the log once, before the program runs. One of its own
// descriptors by name is duplicated: opened anew, a file that its standard
// error was opened on without O_APPEND (2>file) would be written from an
// offset of its own, over what the program writes there.
bool open_log_once(Service *service, const char *given, const Problem &shown, const char *name, Refusal *refusal)
{
    const int own = own_descriptor(given);
    int fd = -1;
    if (own >= 0) {
        fd = fcntl(own, F_DUPFD_CLOEXEC, 3);
        const int mode = fd >= 0 ? fcntl(fd, F_GETFL) & O_ACCMODE : -1;
        if (fd < 0 || mode == O_RDONLY) {
            if (fd >= 0) {
                (void)close(fd);
            }
            return refuse(refusal, name, "%s cannot be opened for appending: %s", shown.text,
                          fd < 0 ? describe(errno) : "open for reading only");
        }
    } else {
        fd = open(service->log_path, log_flags, 0666);
        if (fd < 0) {
            const int error = errno;
            struct stat facts {};
            const bool fifo = stat(service->log_path, &facts) == 0 && S_ISFIFO(facts.st_mode);
            return refuse(refusal, name, "%s cannot be opened for appending: %s", shown.text,
                          error == ENXIO && fifo ? "a FIFO without a reader" : describe(error));
        }
    }
    struct stat facts {};
    const bool known = fstat(fd, &facts) == 0;
    const bool fitting = known && (S_ISREG(facts.st_mode) || S_ISFIFO(facts.st_mode) || S_ISCHR(facts.st_mode) ||
                                   (own >= 0 && S_ISSOCK(facts.st_mode)));
    // A pipe whose reader has gone would lose every line.
    pollfd watched{fd, POLLOUT, 0};
    const bool read = !known || !(S_ISFIFO(facts.st_mode) || S_ISSOCK(facts.st_mode)) ||
                      (poll(&watched, 1, 0) >= 0 && (watched.revents & (POLLERR | POLLHUP)) == 0);
    if (!fitting || !read) {
        (void)close(fd);
        return refuse(refusal, name, "%s cannot be opened for appending: %s", shown.text,
                      !fitting ? "not a file, FIFO or terminal" : "a FIFO without a reader");
    }
    if (own < 0) {
        // Ours alone: a reader that falls behind holds the answers back
        // rather than lose their lines.
        (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        service->log_cut = S_ISREG(facts.st_mode);
    }
    service->log_fd = fd;
    return true;
}

bool check_log(Service *service, const char *given, LogOpening opening, const char *name, Refusal *refusal)
{
    Problem shown{};
    quote(given, std::strlen(given), &shown);
    const bool own = opening == LogOpening::once && own_descriptor(given) >= 0;
    if (!own && !make_absolute(given, service->log_path)) {
        return refuse(refusal, name, "%s cannot be opened for appending: %s", shown.text, describe(errno));
    }
    if (own) {
        (void)std::snprintf(service->log_path, sizeof service->log_path, "%s", given);
    }
    const bool opened = opening == LogOpening::once ? open_log_once(service, given, shown, name, refusal)
                                                    : check_log_for_each_line(service, shown, name, refusal);
    if (!opened) {
        service->log_path[0] = '\0';
    }
    return opened;
}

// Decimal digits of value at out, which has room for 20 and a sign; returns
// the end.
char *put_decimal(char *out, long long value)
{
    unsigned long long magnitude = static_cast<unsigned long long>(value);
    if (value < 0) {
        *out++ = '-';
        magnitude = ~magnitude + 1;
    }
    char digits[24];
    std::size_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    while (count > 0) {
        *out++ = digits[--count];
    }
    return out;
}

char *put_text(char *out, const char *text)
{
    while (*text != '\0') {
        *out++ = *text++;
    }
    return out;
}

// Whether a line of length bytes fits in fd's file under this process's
// file-size limit, which would otherwise end the process (SIGXFSZ).
bool fits_under_limit(int fd, std::size_t length)
{
    rlimit limit{};
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return true;
    }
    struct stat facts {};
    return fstat(fd, &facts) != 0 || !S_ISREG(facts.st_mode) ||
           static_cast<rlim_t>(facts.st_size) + length <= limit.rlim_cur;
}

// The log kept open (the launcher's) is written by several answering
// threads: a line, and the log's end just after it, must be one step, and so
// must the look at the log's end and a cut, or a line taken back could be
// another caller's. The preload, which may run in a signal handler, opens
// the log for each line and takes no lock.
pthread_mutex_t kept_log_lock = PTHREAD_MUTEX_INITIALIZER;

LogLine append_line(const Service &service, const char *line, std::size_t length)
{
    const int saved = errno;
    LogLine logged{0, 0};
    const bool each_line = service.log_fd < 0;
    const bool locked = !each_line && service.log_cut;
    if (locked) {
        pthread_mutex_lock(&kept_log_lock);
    }
    const int fd = each_line ? open(service.log_path, log_flags, 0666) : service.log_fd;
    if (fd >= 0 && (!each_line || fits_under_limit(fd, length))) {
        const ssize_t written = write(fd, line, length);
        // Appended, so the offset is the log's end just after the line.
        const off_t end = service.log_cut && written > 0 ? lseek(fd, 0, SEEK_CUR) : -1;
        if (written == static_cast<ssize_t>(length) && end > 0) {
            logged = {end, length};
        } else if (written > 0 && end >= written) {
            // Cut short by a full disk or the file-size limit: the torn
            // line goes, so that the next one starts a line of its own.
            [[maybe_unused]] const int cut = ftruncate(fd, end - written);
        }
    }
    if (each_line && fd >= 0) {
        (void)close(fd);
    }
    if (locked) {
        pthread_mutex_unlock(&kept_log_lock);
    }
    errno = saved;
    return logged;
}

}  // namespace

bool set_up(const char *const given[setting_count], const char *const names[setting_count], LogOpening opening,
            Service *service, Refusal *refusal)
{
    // A setting given empty is a setting not given, as an empty variable is
    // unset to a shell.
    const char *values[setting_count] = {};
    for (int s = 0; s < setting_count; ++s) {
        values[s] = given[s] != nullptr && *given[s] != '\0' ? given[s] : nullptr;
    }
    std::memset(service, 0, sizeof *service);
    service->log_fd = -1;
    refusal->text[0] = '\0';
    int chosen = -1;
    for (const int s : {reply_setting, errno_setting, script_setting}) {
        if (values[s] != nullptr && chosen >= 0) {
            return refuse(refusal, names[chosen], "set together with %s; set one of them", names[s]);
        }
        chosen = values[s] != nullptr ? s : chosen;
    }
    Problem problem{};
    service->single_rule.any_selector = true;
    if (const char *text = values[reply_setting]) {
        service->single_rule.answer = Answer::reply;
        if (!read_reply(text, std::strlen(text), service->single_rule.reply, &problem)) {
            return refuse(refusal, names[reply_setting], "%s", problem.text);
        }
    } else if (const char *name = values[errno_setting]) {
        service->single_rule.answer = Answer::error;
        if (!read_errno(name, std::strlen(name), &service->single_rule.error, &problem)) {
            return refuse(refusal, names[errno_setting], "%s", problem.text);
        }
    } else if (const char *path = values[script_setting]) {
        if (!load_script(service, path, names[script_setting], refusal)) {
            return false;
        }
    }
    if (chosen == reply_setting || chosen == errno_setting) {
        service->rules = &service->single_rule;
        service->rule_count = 1;
    }
    if (const char *path = values[log_setting]) {
        return check_log(service, path, opening, names[log_setting], refusal);
    }
    return true;
}

const char *describe(int error)
{
    const char *text = strerrordesc_np(error);
    return text != nullptr ? text : "unknown error";
}

bool active(const Service &service)
{
    return service.rule_count > 0 || service.log_path[0] != '\0';
}

bool replies(const Service &service)
{
    for (std::size_t k = 0; k < service.rule_count; ++k) {
        if (service.rules[k].answer == Answer::reply) {
            return true;
        }
    }
    return false;
}

Outcome answer(Service &service, std::uint32_t selector, std::uint64_t area, ReplyWriter write, void *context)
{
    const Rule *rule = take_call(service.rules, service.calls_left, service.rule_count, selector);
    if (rule == nullptr) {
        return {nullptr, 0, 0, false};
    }
    if (rule->answer == Answer::reply) {
        unsigned char reply[reply_bytes] = {};
        std::memcpy(reply, rule->reply, sizeof rule->reply);
        // An area that runs past the top of the address space is refused
        // whole, as the kernel's check of a user address refuses it.
        const int error = area + reply_bytes < area ? EFAULT : write(context, area, reply);
        if (error == caller_gone) {
            refund(service, rule);
            return {rule, 0, 0, true};
        }
        return {rule, error == 0 ? 0 : -1, error, false};
    }
    if (rule->answer == Answer::error) {
        return {rule, -1, rule->error, false};
    }
    if (rule->status >= -4095 && rule->status <= -1) {
        return {rule, -1, static_cast<int>(-rule->status), false};
    }
    return {rule, static_cast<long>(rule->status), 0, false};
}

void refund(Service &service, const Rule *rule)
{
    if (rule != nullptr && rule->count != 0) {
        std::atomic_ref<std::uint64_t>(service.calls_left[rule - service.rules])
            .fetch_add(1, std::memory_order_relaxed);
    }
}

LogLine log_answer(const Service &service, std::uint32_t selector, long status, int error)
{
    if (service.log_path[0] == '\0') {
        return {0, 0};
    }
    char line[80];
    char *end = put_decimal(line, static_cast<std::int32_t>(selector));
    *end++ = ' ';
    end = put_decimal(end, status);
    *end++ = ' ';
    end = put_decimal(end, error);
    *end++ = '\n';
    return append_line(service, line, static_cast<std::size_t>(end - line));
}

LogLine log_passed_on(const Service &service, std::uint32_t selector)
{
    if (service.log_path[0] == '\0') {
        return {0, 0};
    }
    char line[80];
    char *end = put_decimal(line, static_cast<std::int32_t>(selector));
    end = put_text(end, " passed on\n");
    return append_line(service, line, static_cast<std::size_t>(end - line));
}

void withdraw(const Service &service, LogLine line)
{
    if (line.length == 0 || line.end < static_cast<off_t>(line.length)) {
        return;
    }
    const bool each_line = service.log_fd < 0;
    const bool locked = !each_line && service.log_cut;
    if (locked) {
        pthread_mutex_lock(&kept_log_lock);
    }
    const int fd = each_line ? open(service.log_path, O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY) : service.log_fd;
    struct stat facts {};
    if (fd >= 0 && fstat(fd, &facts) == 0 && S_ISREG(facts.st_mode) && facts.st_size == line.end) {
        [[maybe_unused]] const int cut = ftruncate(fd, line.end - static_cast<off_t>(line.length));
    }
    if (each_line && fd >= 0) {
        (void)close(fd);
    }
    if (locked) {
        pthread_mutex_unlock(&kept_log_lock);
    }
}

}  // namespace emulator
