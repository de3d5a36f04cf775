#include "service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace emulator {
namespace {

// The service writes 88 bytes of reply: the words asked for, zeros behind.
const std::size_t reply_area_words = 11;
const std::size_t reply_bytes = reply_area_words * sizeof(std::uint64_t);
// A script is read whole; this is more than any test of a caller needs.
const std::size_t largest_script = std::size_t{1} << 20;
// How far below the writer's frame pointer its own frame and the C
// library's process_vm_writev below it may reach, with room to spare.
const std::uintptr_t writer_frames = 4096;

std::uintptr_t page_size = 4096;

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
// is refused rather than waited on.
char *read_script_file(const char *path, const char *name, const Problem &shown, std::size_t *length, Refusal *refusal)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    struct stat facts {};
    if (fd < 0 || fstat(fd, &facts) != 0) {
        refuse(refusal, name, "%s cannot be read: %s", shown.text, describe(errno));
        return nullptr;
    }
    const auto size = static_cast<std::size_t>(facts.st_size);
    char *text = nullptr;
    if (!S_ISREG(facts.st_mode)) {
        refuse(refusal, name, "%s cannot be read: not a regular file", shown.text);
    } else if (size > largest_script) {
        refuse(refusal, name, "%s cannot be read: larger than 1 MiB", shown.text);
    } else if ((text = static_cast<char *>(std::malloc(size + 1))) == nullptr) {
        refuse(refusal, name, "%s cannot be read: out of memory", shown.text);
    }
    std::size_t got = 0;
    while (text != nullptr && got < size) {
        const ssize_t more = read(fd, text + got, size - got);
        if (more < 0 && errno == EINTR) {
            continue;
        }
        if (more < 0) {
            refuse(refusal, name, "%s cannot be read: %s", shown.text, describe(errno));
            std::free(text);
            text = nullptr;
        } else if (more == 0) {
            break;  // the file shrank meanwhile
        } else {
            got += static_cast<std::size_t>(more);
        }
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

// The log is opened for each line: a descriptor kept open could be closed
// by the program (closefrom) and its number given to a file of the
// program's own, which would then get the log's lines. O_CREAT makes it
// again when it was removed or rotated away; O_NONBLOCK keeps a FIFO put in
// its place from blocking the caller.
const int log_flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

bool check_log(Service *service, const char *given, const char *name, Refusal *refusal)
{
    Problem shown{};
    quote(given, std::strlen(given), &shown);
    if (!make_absolute(given, service->log_path)) {
        return refuse(refusal, name, "%s cannot be opened for appending: %s", shown.text, describe(errno));
    }
    struct stat facts {};
    const bool exists = stat(service->log_path, &facts) == 0;
    const int fd = exists && !S_ISREG(facts.st_mode) ? -1 : open(service->log_path, log_flags, 0666);
    const int error = errno;
    const bool regular = fd >= 0 && fstat(fd, &facts) == 0 && S_ISREG(facts.st_mode);
    if (fd >= 0) {
        (void)close(fd);
    }
    if (!regular) {
        service->log_path[0] = '\0';
        return refuse(refusal, name, "%s cannot be opened for appending: %s", shown.text,
                      fd >= 0 || exists ? "not a regular file" : describe(error));
    }
    return true;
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

LogLine append_line(const Service &service, const char *line, std::size_t length)
{
    const int saved = errno;
    LogLine logged{0, 0};
    const int fd = open(service.log_path, log_flags, 0666);
    if (fd >= 0) {
        if (write(fd, line, length) == static_cast<ssize_t>(length)) {
            // Appended, so the offset is the log's end just after the line.
            logged = {lseek(fd, 0, SEEK_CUR), length};
        }
        (void)close(fd);
    }
    errno = saved;
    return logged;
}

// A piece of the reply area to write, [begin, end), lying on one page.
struct Piece {
    std::uintptr_t begin;
    std::uintptr_t end;
};

// Adds [begin, end) to pieces, cut at page boundaries.
void add_pieces(std::uintptr_t begin, std::uintptr_t end, Piece *pieces, std::size_t *count)
{
    while (begin < end) {
        const std::uintptr_t page_end = (begin / page_size + 1) * page_size;
        const std::uintptr_t piece_end = page_end != 0 && page_end < end ? page_end : end;
        pieces[(*count)++] = {begin, piece_end};
        begin = piece_end;
    }
}

// Copies each local piece into this process's memory at its remote piece by
// way of a pipe: the kernel reads each into place and fails with EFAULT at a
// page that cannot be written, having written the pieces before. 0, or the
// error.
int write_through_pipe(const iovec *local, const iovec *remote, std::size_t count)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        return errno;
    }
    int error = 0;
    for (std::size_t k = 0; k < count && error == 0; ++k) {
        const auto length = static_cast<ssize_t>(local[k].iov_len);
        if (write(ends[1], local[k].iov_base, local[k].iov_len) != length) {
            error = errno != 0 ? errno : EIO;
        } else if (read(ends[0], remote[k].iov_base, remote[k].iov_len) != length) {
            error = errno == EFAULT ? EFAULT : EIO;
        }
    }
    (void)close(ends[0]);
    (void)close(ends[1]);
    return error;
}

// Writes the 88-byte reply into process pid (0: this one) at area; 0, or
// the error that the call then fails with.
__attribute__((noinline)) int copy_reply(pid_t pid, std::uint64_t area, const std::uint64_t words[reply_words],
                                         std::uintptr_t caller_stack)
{
    std::uint64_t reply[reply_area_words] = {};
    std::memcpy(reply, words, reply_words * sizeof words[0]);
    const auto begin = static_cast<std::uintptr_t>(area);
    const std::uintptr_t end = begin + reply_bytes;
    if (end < begin) {
        return EFAULT;  // runs past the top of the address space
    }
    // What this call's own frames hold, when they lie on the caller's stack.
    std::uintptr_t keep_low = 0;
    std::uintptr_t keep_high = 0;
    if (caller_stack != 0) {
        keep_high = caller_stack;
        keep_low = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)) - writer_frames;
    }
    // At most two ranges around the part kept out, each on at most two pages.
    Piece pieces[4];
    std::size_t count = 0;
    if (keep_high <= begin || keep_low >= end) {
        add_pieces(begin, end, pieces, &count);
    } else {
        add_pieces(begin, keep_low > begin ? keep_low : begin, pieces, &count);
        add_pieces(keep_high < end ? keep_high : end, end, pieces, &count);
    }
    iovec local[4];
    iovec remote[4];
    std::size_t total = 0;
    for (std::size_t k = 0; k < count; ++k) {
        const std::size_t length = pieces[k].end - pieces[k].begin;
        local[k] = {reinterpret_cast<char *>(reply) + (pieces[k].begin - begin), length};
        // NOLINTNEXTLINE(performance-no-int-to-ptr): the call's second argument word is the reply's address
        remote[k] = {reinterpret_cast<void *>(pieces[k].begin), length};
        total += length;
    }
    if (total == 0) {
        return 0;
    }
    // The kernel copies as it copies a reply, page by page, and stops at the
    // first page that cannot be written, having written those before it.
    const bool own = pid == 0;
    const ssize_t written = process_vm_writev(own ? getpid() : pid, local, count, remote, count, 0);
    if (written == static_cast<ssize_t>(total)) {
        return 0;
    }
    if (written >= 0 || errno == EFAULT) {
        return EFAULT;
    }
    if (own && errno != ESRCH) {
        // Not allowed here (a sandbox that forbids the call): the preload
        // has the kernel copy through a pipe instead, which finds the pages
        // that cannot be written as well.
        return write_through_pipe(local, remote, count);
    }
    return errno;
}

// copy_reply, with errno as it was: a call that succeeds leaves it alone.
__attribute__((noinline)) int write_reply(pid_t pid, std::uint64_t area, const std::uint64_t words[reply_words],
                                          std::uintptr_t caller_stack)
{
    const int saved = errno;
    const int error = copy_reply(pid, area, words, caller_stack);
    errno = saved;
    return error;
}

}  // namespace

bool set_up(const char *const given[setting_count], const char *const names[setting_count], Service *service,
            Refusal *refusal)
{
    // A setting given empty is a setting not given, as an empty variable is
    // unset to a shell.
    const char *values[setting_count] = {};
    for (int s = 0; s < setting_count; ++s) {
        values[s] = given[s] != nullptr && *given[s] != '\0' ? given[s] : nullptr;
    }
    std::memset(service, 0, sizeof *service);
    refusal->text[0] = '\0';
    if (const long size = sysconf(_SC_PAGESIZE); size > 0) {
        page_size = static_cast<std::uintptr_t>(size);
    }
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
        return check_log(service, path, names[log_setting], refusal);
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

Outcome answer(Service &service, std::uint32_t selector, pid_t pid, std::uint64_t area, std::uintptr_t caller_stack)
{
    const Rule *rule = take_call(service.rules, service.calls_left, service.rule_count, selector);
    if (rule == nullptr) {
        return {nullptr, 0, 0};
    }
    if (rule->answer == Answer::reply) {
        const int error = write_reply(pid, area, rule->reply, caller_stack);
        return {rule, error == 0 ? 0 : -1, error};
    }
    if (rule->answer == Answer::error) {
        return {rule, -1, rule->error};
    }
    if (rule->status >= -4095 && rule->status <= -1) {
        return {rule, -1, static_cast<int>(-rule->status)};
    }
    return {rule, static_cast<long>(rule->status), 0};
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
    const int fd = open(service.log_path, O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    struct stat facts {};
    if (fd >= 0 && fstat(fd, &facts) == 0 && S_ISREG(facts.st_mode) && facts.st_size == line.end) {
        [[maybe_unused]] const int cut = ftruncate(fd, line.end - static_cast<off_t>(line.length));
    }
    if (fd >= 0) {
        (void)close(fd);
    }
}

}  // namespace emulator
