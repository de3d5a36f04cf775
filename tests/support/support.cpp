#include "support.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <system_error>

extern char **environ;

namespace {

// Reads errno only when it throws, so the failing call must be the last thing to have run before
// it.
void check(bool ok, const char *what)
{
    if (!ok) {
        throw std::system_error(errno, std::generic_category(), what);
    }
}

// The test's own environment minus the names that extra sets, then extra itself, in its order.
std::vector<std::string> merged_environment(const std::vector<std::string> &extra)
{
    std::vector<std::string> env;
    for (char **entry = environ; *entry != nullptr; ++entry) {
        const std::string item = *entry;
        // The name keeps its equals sign, so that only whole names match: "LANG=C" gives "LANG=",
        // which replaces another "LANG=" entry but not "LANGUAGE=de", whose first five characters
        // are "LANGU".
        const std::string name = item.substr(0, item.find('=') + 1);
        bool overridden = false;
        for (const auto &e : extra) {
            overridden = overridden || e.compare(0, name.size(), name) == 0;
        }
        if (!overridden) {
            env.push_back(item);
        }
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// Starts a program as posix_spawn does, but first, in the child, moves it into
// a cgroup and onto one processor, so that it runs confined from its first
// instruction. The child does only async-signal-safe work before exec.
pid_t start_confined(const std::string &path, const std::vector<char *> &argv, const std::vector<char *> &envp,
                     const std::array<int, 3> &streams, const Confinement &options)
{
    // Built before the fork: putting a string together allocates memory, which the child may not
    // do safely before exec.
    const std::string procs = options.cgroup.empty() ? std::string() : options.cgroup + "/cgroup.procs";
    cpu_set_t one{};
    CPU_ZERO(&one);
    // The first processor this process may already use, since its mask can leave out processor 0;
    // with processors 2 and 3 allowed, the loop stops at 2.
    if (options.hold_processor) {
        cpu_set_t allowed{};
        check(sched_getaffinity(0, sizeof allowed, &allowed) == 0, "sched_getaffinity");
        int first = 0;
        while (first < CPU_SETSIZE && !CPU_ISSET(first, &allowed)) {
            ++first;
        }
        CPU_SET(first, &one);
    }
    // The parent leaves here with the child's pid, or with -1 and errno set, which run_program
    // turns into its error code.
    const pid_t pid = fork();
    if (pid != 0) {
        return pid;
    }
    // dup2 leaves the copies open across exec, while the pipe ends they came from close there by
    // O_CLOEXEC.
    for (int fd = 0; fd < 3; ++fd) {
        if (dup2(streams[static_cast<std::size_t>(fd)], fd) < 0) {
            _exit(126);
        }
    }
    (void)signal(SIGPIPE, SIG_DFL);
    if (!procs.empty()) {
        // The pid is turned into text by hand, because the library's formatting is not
        // async-signal-safe. Digits come out last first: 472 fills digits with 2, 7, 4, and the
        // second loop turns them round to "472".
        char digits[16];
        int used = 0;
        for (pid_t rest = getpid(); rest > 0; rest /= 10) {
            digits[used++] = static_cast<char>('0' + rest % 10);
        }
        char number[16];
        for (int k = 0; k < used; ++k) {
            number[k] = digits[used - 1 - k];
        }
        // Writing a pid to cgroup.procs moves that process. It happens before exec, so every task
        // the program starts later counts in the cgroup.
        const int fd = open(procs.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0 || write(fd, number, static_cast<std::size_t>(used)) != used) {
            static const char why[] = "test set-up: cannot move into the cgroup\n";
            (void)!write(2, why, sizeof why - 1);
            _exit(126);
        }
        (void)close(fd);
    }
    // Priority 1 is the lowest real-time one, and still goes ahead of every ordinary thread on
    // that processor.
    const sched_param first_in_first_out{1};
    if (options.hold_processor &&
        (sched_setaffinity(0, sizeof one, &one) != 0 || sched_setscheduler(0, SCHED_FIFO, &first_in_first_out) != 0)) {
        static const char why[] = "test set-up: cannot hold a processor\n";
        (void)!write(2, why, sizeof why - 1);
        _exit(125);
    }
    // Returns only on failure; the message then reaches the test through the standard error pipe,
    // with status 127.
    execve(path.c_str(), argv.data(), envp.data());
    static const char why[] = "test set-up: cannot start the program\n";
    (void)!write(2, why, sizeof why - 1);
    _exit(127);
}

// The array that exec expects, with a null pointer at its end. It points into the strings of
// items, so items must outlive it and stay unchanged while it is used.
std::vector<char *> pointers(std::vector<std::string> &items)
{
    std::vector<char *> result(items.size() + 1, nullptr);
    std::transform(items.begin(), items.end(), result.begin(), [](std::string &s) { return s.data(); });
    return result;
}

}  // namespace

ProcessResult run_program(const std::string &path, const std::vector<std::string> &args, const ProcessOptions &options,
                          const Confinement &confinement)
{
    int in[2];
    int out[2];
    int err[2];
    check(pipe2(in, O_CLOEXEC) == 0 && pipe2(out, O_CLOEXEC) == 0 && pipe2(err, O_CLOEXEC) == 0, "pipe");

    std::vector<std::string> argv_items{path};
    argv_items.insert(argv_items.end(), args.begin(), args.end());
    std::vector<std::string> env_items = merged_environment(options.env);
    auto argv = pointers(argv_items);
    auto envp = pointers(env_items);

    // A child may close its input early; the test must not die of SIGPIPE
    // for that, while the child keeps the default action.
    check(signal(SIGPIPE, SIG_IGN) != SIG_ERR, "signal");
    pid_t pid = -1;
    int rc = 0;
    if (confinement.cgroup.empty() && !confinement.hold_processor) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        if (!options.folder.empty()) {
            posix_spawn_file_actions_addchdir_np(&actions, options.folder.c_str());
        }
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
        rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    } else {
        check(options.folder.empty(), "a confined start in another folder");
        pid = start_confined(path, argv, envp, {in[0], out[1], err[1]}, confinement);
        rc = pid < 0 ? errno : 0;
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (rc != 0) {
        close(in[1]);
        close(out[0]);
        close(err[0]);
        errno = rc;
        check(false, "starting a program");
    }

    // Feed standard input and drain both outputs together, so that neither
    // side can block the other on a full pipe.
    ProcessResult result;
    std::size_t written = 0;
    int in_fd = in[1];
    if (options.input.empty()) {
        close(in_fd);
        in_fd = -1;
    } else {
        fcntl(in_fd, F_SETFL, O_NONBLOCK);
    }
    int open_outputs = 2;
    pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in_fd, POLLOUT, 0}};
    std::string *sinks[2] = {&result.out, &result.err};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.seconds_allowed);
    while (open_outputs > 0 || in_fd >= 0) {
        fds[2].fd = in_fd;
        int wait_ms = -1;
        if (options.seconds_allowed > 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            wait_ms = static_cast<int>(std::max<long long>(left.count(), 0));
        }
        const int ready = poll(fds, 3, wait_ms);
        if (ready < 0) {
            check(errno == EINTR, "poll");
            continue;
        }
        if (ready == 0 && wait_ms >= 0) {
            // Its time is up: it goes, and the outputs close with it (unless
            // a child it left behind holds them, whose output is not waited
            // for either).
            (void)kill(pid, SIGKILL);
            for (const auto &fd : fds) {
                if (fd.fd >= 0) {
                    close(fd.fd);
                }
            }
            break;
        }
        for (int k = 0; k < 2; ++k) {
            if (fds[k].fd >= 0 && (fds[k].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                char buffer[65536];
                const ssize_t got = read(fds[k].fd, buffer, sizeof buffer);
                if (got > 0) {
                    sinks[k]->append(buffer, static_cast<std::size_t>(got));
                } else if (got == 0 || errno != EINTR) {
                    close(fds[k].fd);
                    fds[k].fd = -1;
                    --open_outputs;
                }
            }
        }
        if (in_fd >= 0 && fds[2].revents != 0) {
            const ssize_t put = write(in_fd, options.input.data() + written, options.input.size() - written);
            if (put > 0) {
                written += static_cast<std::size_t>(put);
            }
            // A child that stops reading early closes the pipe; that is its
            // right, not a test failure.
            if (written == options.input.size() || (put < 0 && errno != EAGAIN && errno != EINTR)) {
                close(in_fd);
                in_fd = -1;
            }
        }
    }

    // Its outputs may end long before it does (it closed them, or holds
    // /dev/null instead): its time allowed covers its end as well.
    if (options.seconds_allowed > 0) {
        const int process = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd ended{process, POLLIN, 0};
        if (process >= 0 && poll(&ended, 1, static_cast<int>(std::max<long long>(left.count(), 0))) == 0) {
            (void)kill(pid, SIGKILL);
        }
        if (process >= 0) {
            close(process);
        }
    }
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0) {
        check(errno == EINTR, "waitpid");
    }
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    return result;
}

RunningProgram::RunningProgram(const std::string &path, const std::vector<std::string> &args, bool on_terminal)
    : terminal_(on_terminal)
{
    std::vector<std::string> argv_items{path};
    argv_items.insert(argv_items.end(), args.begin(), args.end());
    auto argv = pointers(argv_items);
    int out[2] = {-1, -1};
    std::string terminal_name;
    if (on_terminal) {
        output_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        check(output_ >= 0 && grantpt(output_) == 0 && unlockpt(output_) == 0, "a pseudo-terminal");
        char name[256];
        check(ptsname_r(output_, name, sizeof name) == 0, "ptsname_r");
        terminal_name = name;
    } else {
        check(pipe2(out, O_CLOEXEC) == 0, "pipe");
        output_ = out[0];
    }
    check(::signal(SIGPIPE, SIG_IGN) != SIG_ERR, "signal");
    const pid_t child = fork();
    check(child >= 0, "fork");
    if (child == 0) {
        // The child: only what is safe between fork and exec.
        (void)::signal(SIGPIPE, SIG_DFL);
        int stream = out[1];
        if (on_terminal) {
            // The session's leader opens its controlling terminal.
            stream = setsid() < 0 ? -1 : open(terminal_name.c_str(), O_RDWR);
        } else if (setsid() < 0) {
            // (A session of its own, without a terminal, whatever terminal
            // the tests run from: it leads its process group there.)
            _exit(126);
        }
        const int nothing = open("/dev/null", O_RDONLY);
        if (stream < 0 || nothing < 0 || dup2(on_terminal ? stream : nothing, 0) < 0 || dup2(stream, 1) < 0 ||
            dup2(stream, 2) < 0) {
            _exit(126);
        }
        execv(path.c_str(), argv.data());
        _exit(127);
    }
    pid_ = child;
    if (!on_terminal) {
        close(out[1]);
    }
}

RunningProgram::~RunningProgram()
{
    // finish() sets pid_ to -1, so a pid already collected, which the kernel may have given to
    // another process, is not signalled here.
    if (pid_ > 0) {
        // With whatever it started in its group.
        (void)kill(-pid_, SIGKILL);
        int status = 0;
        (void)waitpid(pid_, &status, 0);
    }
    if (output_ >= 0) {
        close(output_);
    }
}

// True means that more may come, also when the time passed with nothing to read or a signal cut
// the wait short; so callers loop on it and keep their own deadlines.
bool RunningProgram::read_some(int milliseconds)
{
    if (output_ < 0) {
        return false;
    }
    pollfd watched{output_, POLLIN, 0};
    const int ready = poll(&watched, 1, milliseconds);
    check(ready >= 0 || errno == EINTR, "poll");
    if (ready <= 0) {
        return true;
    }
    char buffer[4096];
    const ssize_t got = read(output_, buffer, sizeof buffer);
    // A terminal whose last user has gone reads as an error (EIO): the end.
    if (got <= 0) {
        return got < 0 && errno == EINTR;
    }
    // A terminal ends its lines with a carriage return as well: dropped, so
    // that the output reads as a pipe's.
    for (ssize_t k = 0; k < got; ++k) {
        if (!terminal_ || buffer[k] != '\r') {
            out_ += buffer[k];
        }
    }
    return true;
}

// Searches all output since the start, so text that came before the call, or that an earlier wait
// already matched, ends the wait at once.
void RunningProgram::wait_for(const std::string &text)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (out_.find(text) == std::string::npos) {
        // Reading in slices of 100 ms lets the deadline be checked even while the program stays
        // silent.
        if (std::chrono::steady_clock::now() > deadline || !read_some(100)) {
            throw std::runtime_error("the program never wrote \"" + text + "\"; it wrote: " + out_);
        }
    }
}

void RunningProgram::wait_for_end(int seconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (read_some(100)) {
        if (std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error("the program's output never ended; it wrote: " + out_);
        }
    }
}

// Only before finish(): it sets pid_ to -1, which kill takes to mean every process it may signal.
void RunningProgram::signal(int number) const
{
    check(kill(pid_, number) == 0, "kill");
}

// The negated pid addresses the whole group. Like signal(), it needs a pid_ that finish() has not
// yet cleared.
void RunningProgram::signal_group(int number) const
{
    check(kill(-pid_, number) == 0, "kill");
}

// The keys pass through the terminal's line discipline, so under its usual settings "\x03" arrives
// as SIGINT to the foreground group and not as a byte. A partial write counts as a failure.
void RunningProgram::type(const std::string &keys) const
{
    check(terminal_, "typing without a terminal");
    check(write(output_, keys.data(), keys.size()) == static_cast<ssize_t>(keys.size()), "typing");
}

// Closing the controlling side makes the kernel send SIGHUP to the session's leader. With output_
// at -1, read_some reports the end from then on, so nothing written later is collected and
// finish() goes straight to waiting.
void RunningProgram::hang_up()
{
    check(terminal_, "hanging up without a terminal");
    close(output_);
    output_ = -1;
}

// Output is drained before the wait, since a program blocked on a full pipe would never end. Both
// streams share one descriptor, so everything is in out, and err stays empty.
ProcessResult RunningProgram::finish()
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    // After a minute the group is killed, but the loop goes on until the output closes, so what
    // was still in the pipe is kept.
    while (read_some(100)) {
        if (std::chrono::steady_clock::now() > deadline) {
            (void)kill(-pid_, SIGKILL);  // it hangs: its status will say so
        }
    }
    ProcessResult result;
    int wstatus = 0;
    while (waitpid(pid_, &wstatus, 0) < 0) {
        check(errno == EINTR, "waitpid");
    }
    // From here on the destructor has no process left to kill or collect.
    pid_ = -1;
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    result.out = out_;
    return result;
}

namespace {

// Read once, at first use, and kept for the whole run, so the references path_of hands out stay
// valid. If loading throws, nothing is kept and the next call tries again.
const std::map<std::string, std::string> &tree_entries()
{
    static const std::map<std::string, std::string> loaded = [] {
        const char *named = std::getenv("TEST_TREE");
        const std::string file = named != nullptr && *named != '\0' ? named : OWN_TREE_FILE;
        std::ifstream in(file);
        if (!in) {
            throw std::runtime_error("cannot read the test tree's description " + file);
        }
        std::map<std::string, std::string> read;
        std::string line;
        while (std::getline(in, line)) {
            // Splits at the first equals sign, so a value may hold more of them: "flags=-DX=1" is
            // stored as "flags" with "-DX=1". Lines without one are skipped, and a repeated name
            // keeps its last value.
            const auto equals = line.find('=');
            if (equals != std::string::npos) {
                read[line.substr(0, equals)] = line.substr(equals + 1);
            }
        }
        return read;
    }();
    return loaded;
}

}  // namespace

// A name listed with an empty value counts as missing here, whereas tree_setting gives "" for both
// cases.
const std::string &path_of(const std::string &name)
{
    const auto found = tree_entries().find(name);
    if (found == tree_entries().end() || found->second.empty()) {
        throw std::runtime_error("the tree under test names no " + name);
    }
    return found->second;
}

std::string tree_setting(const std::string &name)
{
    const auto found = tree_entries().find(name);
    return found != tree_entries().end() ? found->second : std::string();
}

ScratchDir::ScratchDir()
{
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    pattern += "/systems-test.XXXXXX";
    // mkdtemp writes the unique name over the six X characters in place, so it needs a writable
    // buffer that ends in a null character.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    check(mkdtemp(name.data()) != nullptr, "mkdtemp");
    path_ = name.data();
}

ScratchDir::~ScratchDir()
{
    // Depth first, without following links: files, then their folders.
    (void)nftw(
        path_.c_str(), [](const char *path, const struct stat *, int, FTW *) { return remove(path) == 0 ? 0 : -1; }, 16,
        FTW_DEPTH | FTW_PHYS);
}

// Only joins the path and creates nothing; an empty name gives the folder itself, with a slash at
// its end.
std::string ScratchDir::file(const std::string &name) const
{
    return path_ + "/" + name;
}

namespace {

// Writes text to the file at path; false when it cannot.
bool write_file(const std::string &path, const std::string &text)
{
    // The flush matters for kernel files: a refused value shows up only when the text is really
    // written, so the stream is tested after it.
    std::ofstream out(path);
    out << text;
    out.flush();
    return static_cast<bool>(out);
}

// The folder under which a cgroup with the pids controller can be made, or
// "" with the reason in *problem.
std::string pids_hierarchy(std::string *problem)
{
    std::ifstream mounts("/proc/self/mountinfo");
    std::string v2;
    for (std::string line; std::getline(mounts, line);) {
        // ID PARENT MAJOR:MINOR ROOT MOUNT-POINT OPTIONS ... - TYPE SOURCE SUPER-OPTIONS
        std::istringstream fields(line);
        std::string skip;
        std::string mount_point;
        // Four fields are skipped and the fifth kept. The number of fields after it varies from
        // line to line, so the type is looked for after the " - " separator instead.
        fields >> skip >> skip >> skip >> skip >> mount_point;
        const auto dash = line.find(" - ");
        if (dash == std::string::npos) {
            continue;
        }
        std::istringstream tail(line.substr(dash + 3));
        std::string type;
        std::string source;
        std::string options;
        tail >> type >> source >> options;
        // The commas put round the options make only a whole word match: "rw,pids" becomes
        // ",rw,pids,". A v1 hierarchy with pids wins at once, while a v2 mount is only remembered
        // until the list ends.
        if (type == "cgroup" && ("," + options + ",").find(",pids,") != std::string::npos) {
            return mount_point;
        }
        if (type == "cgroup2" && v2.empty()) {
            v2 = mount_point;
        }
    }
    if (v2.empty()) {
        *problem = "no cgroup hierarchy with the pids controller is mounted";
        return "";
    }
    std::ifstream controllers(v2 + "/cgroup.controllers");
    std::string all((std::istreambuf_iterator<char>(controllers)), std::istreambuf_iterator<char>());
    if ((" " + all + " ").find(" pids") == std::string::npos) {
        *problem = "cgroup v2 at " + v2 + " offers no pids controller";
        return "";
    }
    // Children of the root get the controller once the root hands it down.
    // It is left handed down: other cgroups may have come to rely on it
    // meanwhile, and handing it down costs nothing while it is unused.
    if (!write_file(v2 + "/cgroup.subtree_control", "+pids")) {
        *problem = "cannot hand the pids controller down at " + v2;
        return "";
    }
    return v2;
}

}  // namespace

namespace {

// Whether a program may be started holding a processor here; else why not.
bool can_hold_processor(std::string *why_not)
{
    // A child tries, so that the driver itself keeps its own scheduling.
    const pid_t child = fork();
    if (child == 0) {
        const sched_param first_in_first_out{1};
        // The error number travels back as the exit status; EPERM, for one, is 1 and fits easily.
        _exit(sched_setscheduler(0, SCHED_FIFO, &first_in_first_out) == 0 ? 0 : errno);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) {
        *why_not = "cannot start a process to try";
        return false;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        *why_not = "a real-time priority is refused here: " +
                   std::generic_category().message(WIFEXITED(status) ? WEXITSTATUS(status) : EPERM);
        return false;
    }
    return true;
}

}  // namespace

// The cgroup is asked about first, so its problem is the one reported when both are lacking.
std::string PidsCgroup::why_unusable() const
{
    if (path_.empty()) {
        return "no pids controller can be written here: " + problem_;
    }
    std::string why_not;
    return can_hold_processor(&why_not) ? std::string() : why_not;
}

// Does not throw when the machine offers no usable cgroup: path_ stays empty and problem_ says
// why, so the test can ask why_unusable() first.
PidsCgroup::PidsCgroup(int most_tasks)
{
    const std::string hierarchy = pids_hierarchy(&problem_);
    if (hierarchy.empty()) {
        return;
    }
    // The pid keeps drivers running at once apart, and the counter the cgroups of one driver: the
    // second one made by process 4321 is "systems-test.4321.2".
    static int made = 0;
    const std::string folder = hierarchy + "/systems-test." + std::to_string(getpid()) + "." + std::to_string(++made);
    if (mkdir(folder.c_str(), 0755) != 0) {
        problem_ = "cannot make a cgroup at " + folder + ": " + std::generic_category().message(errno);
        return;
    }
    // Set before the limit is written and cleared again if that fails, so the destructor removes
    // only a cgroup that was fully set up.
    path_ = folder;
    if (!write_file(folder + "/pids.max", std::to_string(most_tasks))) {
        problem_ = "cannot write " + folder + "/pids.max";
        (void)rmdir(path_.c_str());
        path_.clear();
    }
}

long PidsCgroup::refusals() const
{
    // pids.events holds a line "max N", N the tasks refused.
    std::ifstream events(path_ + "/pids.events");
    std::string name;
    long count = 0;
    // Reads name and number in pairs until "max" turns up; a file that cannot be opened, or has no
    // such line, gives 0.
    while (events >> name >> count) {
        if (name == "max") {
            return count;
        }
    }
    return 0;
}

// rmdir is enough although the folder shows files, as these belong to the kernel and go with the
// cgroup. It fails while a process is still inside.
PidsCgroup::~PidsCgroup()
{
    // The program in it has ended, so it can go; if it cannot, say so rather
    // than leave it behind unseen.
    if (!path_.empty() && rmdir(path_.c_str()) != 0) {
        (void)std::fprintf(stderr, "test clean-up: cannot remove the cgroup %s\n", path_.c_str());
    }
}

std::map<std::string, long> read_fault_report(const std::string &path)
{
    std::ifstream in(path);
    if (!in) {
        throw std::runtime_error("the program wrote no fault report to " + path);
    }
    std::map<std::string, long> counters;
    std::string line;
    // Only the first line counts: "calls=12 failed=3" gives two counters, 12 and 3. A word without
    // an equals sign is passed over, and a value that does not start with a number makes stol
    // throw.
    std::getline(in, line);
    std::istringstream pairs(line);
    std::string pair;
    while (pairs >> pair) {
        const auto equals = pair.find('=');
        if (equals != std::string::npos) {
            counters[pair.substr(0, equals)] = std::stol(pair.substr(equals + 1));
        }
    }
    return counters;
}

std::vector<std::string> fault_environment(const std::string &report_path, const std::vector<std::string> &faults)
{
    // The library is not sanitized; the address sanitizer must be told not to
    // insist on coming first.
    std::vector<std::string> env{"LD_PRELOAD=" + path_of("thread_faults"), "ASAN_OPTIONS=verify_asan_link_order=0",
                                 "FAULT_REPORT=" + report_path};
    env.insert(env.end(), faults.begin(), faults.end());
    return env;
}

std::string tool(const std::string &name, const std::vector<std::string> &args)
{
    const std::string &path = path_of(name);
    // No input and one added variable: the C locale keeps the tool's wording the same on every
    // machine, so that its output can be parsed.
    const ProcessResult result = run_program(path, args, {"", {"LC_ALL=C"}});
    if (result.status != 0) {
        throw std::runtime_error(path + " failed with status " + std::to_string(result.status) + ": " + result.err);
    }
    return result.out;
}

std::set<std::string> symbols(const std::vector<std::string> &args)
{
    std::set<std::string> found;
    std::istringstream lines(tool("nm", args));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string a;
        std::string b;
        std::string c;
        fields >> a >> b >> c;
        // "U name" for an undefined symbol; a defined one comes after its address.
        std::string symbol = c.empty() ? a : b;
        symbol += ' ';
        symbol += c.empty() ? b : c;
        found.insert(symbol.substr(0, symbol.find('@')));  // without a version: __printf_chk@GLIBC_2.3.4
    }
    return found;
}

namespace {

// The user ids that some process of this machine has, real, effective or
// saved.
std::set<int> user_ids_in_use()
{
    std::set<int> ids;
    DIR *proc = opendir("/proc");
    while (proc != nullptr) {
        // cppcheck-suppress readdirCalled ; one thread reads this folder, and readdir_r is deprecated
        const dirent *entry = readdir(proc);  // NOLINT(concurrency-mt-unsafe): one thread reads this folder
        if (entry == nullptr) {
            break;
        }
        // Process folders are named by their pid; the other entries of /proc do not start with a
        // digit.
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') {
            continue;
        }
        // A process may end between the listing and this open; its file then yields no lines and
        // it adds no ids.
        std::ifstream status(std::string("/proc/") + entry->d_name + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("Uid:", 0) == 0) {
                std::istringstream fields(line.substr(4));
                for (int id = 0; fields >> id;) {
                    ids.insert(id);
                }
                break;
            }
        }
    }
    if (proc != nullptr) {
        closedir(proc);
    }
    return ids;
}

}  // namespace

OtherUser::OtherUser() : id_(static_cast<int>(geteuid()))
{
    if (geteuid() != 0) {
        return;
    }
    // Far above the ids that systems hand out, and apart for each driver
    // running at once.
    const std::set<int> in_use = user_ids_in_use();
    id_ = 200000 + static_cast<int>(getpid() % 100000);
    auto named = [](int id) {
        passwd entry{};
        passwd *found = nullptr;
        std::array<char, 4096> text{};
        return getpwuid_r(static_cast<uid_t>(id), &entry, text.data(), text.size(), &found) == 0 && found != nullptr;
    };
    while (in_use.count(id_) != 0 || named(id_)) {
        ++id_;
    }
    const std::string number = std::to_string(id_);
    prefix_ = {"/usr/bin/setpriv", "--reuid=" + number, "--regid=" + number, "--clear-groups"};
    check(chmod(folder_.file("").c_str(), 0755) == 0, "chmod");
    // A coverage build's programs write their counts, at exit, beside the
    // build's own files, which this user may not write (nor reach, in a
    // clone only its owner may enter): each such program would add a line
    // of "profiling: ... Cannot open" to its standard error, which the
    // tests read. Their counts go to a folder of this user's instead, and
    // are dropped with it.
    if (tree_setting("coverage") == "1") {
        const std::string counts = folder_.file("counts");
        check(mkdir(counts.c_str(), 0700) == 0, "mkdir");
        check(chown(counts.c_str(), static_cast<uid_t>(id_), static_cast<gid_t>(id_)) == 0, "chown");
        prefix_.insert(prefix_.end(), {"/usr/bin/env", "GCOV_PREFIX=" + counts});
    }
}

// Scans /proc anew at each call. When the tests run without privileges, the driver itself runs as
// this user and is counted too.
bool OtherUser::has_processes() const
{
    return user_ids_in_use().count(id_) != 0;
}

std::string OtherUser::reachable(const std::string &path) const
{
    if (prefix_.empty()) {
        return path;
    }
    // The copy keeps the program's file name: "/build/bin/tool" becomes "tool" in the scratch
    // folder, and a second program of the same name replaces it.
    std::string copy = folder_.file(path.substr(path.rfind('/') + 1));
    {
        // The inner block closes the copy before anyone runs it, as Linux refuses to execute a
        // file that is still open for writing.
        std::ifstream in(path, std::ios::binary);
        std::ofstream out(copy, std::ios::binary);
        out << in.rdbuf();
        check(static_cast<bool>(in) && static_cast<bool>(out.flush()), "copying a program");
    }
    // A file made by a stream has no execute permission, so it is added here, for the other user
    // too.
    check(chmod(copy.c_str(), 0755) == 0, "chmod");
    return copy;
}
