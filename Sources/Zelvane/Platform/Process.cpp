#include "Process.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <poll.h>
#include <set>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace zelvane {

namespace {

// Bytes read at a time, as cat reads. The pipe keeps its default size: a larger one measured
// no faster, its pages falling out of the cache while the reader catches up.
constexpr std::size_t pieceSize = std::size_t(128) << 10;

// The process groups of children still running, so that a program that ends while a worker
// waits for one (a quit during a power-log read) takes them along instead of leaving them.
// Never destroyed: workers may still use it while the program exits.
struct RunningGroups {
    std::mutex mutex;
    std::set<pid_t> groups;
    static RunningGroups& shared() {
        static RunningGroups* running = [] {
            auto* made = new RunningGroups;
            std::atexit(killRunningProcesses);
            return made;
        }();
        return *running;
    }
    void add(pid_t group) {
        std::lock_guard lock(mutex);
        groups.insert(group);
    }
    void remove(pid_t group) {
        std::lock_guard lock(mutex);
        groups.erase(group);
    }
};

struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    SpawnSetup(int output) {
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawnattr_init(&attributes);
        // Our own blocked and ignored signals (the termination signals go through the event
        // loop) must not reach the child: it would ignore SIGTERM.
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setsigdefault(&attributes, &all);
        posix_spawnattr_setpgroup(&attributes, 0);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                                  POSIX_SPAWN_SETPGROUP);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
};

// Where exec would find `name`: as it is when it has a slash, else the first executable of
// that name on PATH.
std::string programOnPath(const std::string& name) {
    if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : "";
    const char* path = std::getenv("PATH");
    std::string_view directories = path ? path : "/usr/local/bin:/usr/bin:/bin";
    while (!directories.empty()) {
        std::size_t end = std::min(directories.find(':'), directories.size());
        std::string directory(directories.substr(0, end));
        directories.remove_prefix(std::min(end + 1, directories.size()));
        std::string candidate = (directory.empty() ? "." : directory) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

} // namespace

namespace {

// Our environment with the changes of `startDetached`.
std::vector<std::string> changedEnvironment(const std::vector<std::string>& changes) {
    std::vector<std::string> result;
    auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    for (char** entry = environ; *entry; ++entry) {
        std::string current = *entry;
        bool changed = std::any_of(changes.begin(), changes.end(), [&](const std::string& change) {
            return nameOf(change) == nameOf(current);
        });
        if (!changed) result.push_back(std::move(current));
    }
    for (const std::string& change : changes)
        if (change.find('=') != std::string::npos) result.push_back(change);
    return result;
}

} // namespace

int openProcessDescriptor(int pid) {
#ifdef SYS_pidfd_open
    return int(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

bool signalProcess(int descriptor, int signal) {
#ifdef SYS_pidfd_send_signal
    return ::syscall(SYS_pidfd_send_signal, descriptor, signal, nullptr, 0) == 0;
#else
    (void)descriptor;
    (void)signal;
    return false;
#endif
}

std::optional<int> startDetached(const std::vector<std::string>& arguments,
                                 const std::vector<std::string>& environment) {
    if (arguments.empty()) return std::nullopt;
    // Everything that allocates happens before the fork: between fork and exec only
    // async-signal-safe calls, as the other threads' locks are copied in any state.
    const std::string program = programOnPath(arguments[0]);
    if (program.empty()) return std::nullopt;
    const char* programPath = program.c_str();
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const std::vector<std::string> entries = changedEnvironment(environment);
    std::vector<char*> envp;
    for (const std::string& entry : entries)
        envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    // `report` carries exec's errno (closed on a successful exec), `pid` the program's process id.
    int report[2], pid[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return std::nullopt;
    if (::pipe2(pid, O_CLOEXEC) != 0) {
        ::close(report[0]);
        ::close(report[1]);
        return std::nullopt;
    }
    // The middle process exits at once, so the program is adopted and never our zombie.
    pid_t middle = ::fork();
    if (middle == 0) {
        struct sigaction byDefault = {};
        byDefault.sa_handler = SIG_DFL;
        for (int number = 1; number < NSIG; ++number)
            ::sigaction(number, &byDefault, nullptr);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::setsid();
        pid_t program = ::fork();
        if (program == 0) {
            ::execve(programPath, argv.data(), envp.data());
            int error = errno;
            (void)!::write(report[1], &error, sizeof error);
            ::_exit(127);
        }
        if (program > 0) (void)!::write(pid[1], &program, sizeof program);
        ::_exit(0);
    }
    ::close(report[1]);
    ::close(pid[1]);
    auto readWhole = [](int fd, void* into, size_t size) {
        ssize_t got;
        while ((got = ::read(fd, into, size)) < 0 && errno == EINTR) {
        }
        return got;
    };
    std::optional<int> started;
    if (middle > 0) {
        while (::waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
        }
        pid_t program = 0;
        int error = 0;
        if (readWhole(pid[0], &program, sizeof program) == ssize_t(sizeof program) &&
            readWhole(report[0], &error, sizeof error) == 0)
            started = int(program);
    }
    ::close(report[0]);
    ::close(pid[0]);
    return started;
}

void killRunningProcesses() {
    RunningGroups& all = RunningGroups::shared();
    std::lock_guard lock(all.mutex);
    for (pid_t group : all.groups)
        ::kill(-group, SIGKILL);
}

std::optional<ProcessStatus> runProcess(const std::vector<std::string>& arguments,
                                        const std::function<void(std::string_view)>& consume,
                                        const ProcessLimits& limits) {
    if (arguments.empty()) return std::nullopt;
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return std::nullopt;
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t child = 0;
    int failed;
    {
        SpawnSetup setup(pipeFds[1]);
        // A path with a slash is run as it is; a bare name is looked up on PATH.
        failed = ::posix_spawnp(&child, argv[0], &setup.actions, &setup.attributes, argv.data(),
                                environ);
    }
    ::close(pipeFds[1]);
    const int output = pipeFds[0];
    if (failed) {
        ::close(output);
        return std::nullopt;
    }
    ::fcntl(output, F_SETFL, ::fcntl(output, F_GETFL) | O_NONBLOCK);
    const int exitWatch = openProcessDescriptor(child);
    RunningGroups::shared().add(child);

    using Clock = std::chrono::steady_clock;
    const auto deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(std::max(0.0, limits.seconds)));
    ProcessStatus status;
    // Not zeroed: only the part that a read fills is ever touched.
    auto buffer = std::make_unique_for_overwrite<char[]>(pieceSize);
    std::size_t total = 0;
    bool reading = true, exited = false;
    int waitStatus = 0;
    auto reap = [&](int options) {
        pid_t done;
        while ((done = ::waitpid(child, &waitStatus, options)) < 0 && errno == EINTR) {
        }
        if (done == child) exited = true;
    };
    // Read to the end before waiting, so a program that writes more than a pipe holds cannot
    // stall against us; both ends are bounded by the time limit.
    while (reading || !exited) {
        auto left = std::chrono::duration<double, std::milli>(deadline - Clock::now()).count();
        if (left <= 0) {
            status.timedOut = true;
            break;
        }
        int timeout = int(std::min(std::ceil(left), double(INT_MAX)));
        pollfd polls[2];
        nfds_t count = 0;
        if (reading) polls[count++] = {output, POLLIN, 0};
        if (!exited && exitWatch >= 0) polls[count++] = {exitWatch, POLLIN, 0};
        if (!exited && exitWatch < 0) timeout = std::min(timeout, 10); // look again soon
        if (::poll(polls, count, timeout) < 0 && errno != EINTR) break;
        while (reading) {
            std::size_t room = std::min(pieceSize, limits.outputBytes - total);
            if (room == 0) {
                status.truncated = true;
                break;
            }
            ssize_t got = ::read(output, buffer.get(), room);
            if (got > 0) {
                total += std::size_t(got);
                consume(std::string_view(buffer.get(), std::size_t(got)));
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                reading = false; // end of file
            } else if (errno == EAGAIN) {
                break;
            }
        }
        if (status.truncated) break;
        if (!exited) reap(WNOHANG);
    }
    // At a limit, the child and whatever it started in its group go; a grandchild that kept
    // the pipe open after the child exited goes too.
    if (!exited || reading) ::kill(-child, SIGKILL);
    RunningGroups::shared().remove(child);
    if (!exited) {
        ::kill(child, SIGKILL);
        reap(0);
    }
    ::close(output);
    if (exitWatch >= 0) ::close(exitWatch);
    status.succeeded = !status.timedOut && !status.truncated && WIFEXITED(waitStatus) &&
                       WEXITSTATUS(waitStatus) == 0;
    return status;
}

std::optional<ProcessResult> runProcess(const std::vector<std::string>& arguments,
                                        const ProcessLimits& limits) {
    ProcessResult result;
    auto status = runProcess(
        arguments, [&](std::string_view piece) { result.output.append(piece); }, limits);
    if (!status) return std::nullopt;
    result.succeeded = status->succeeded;
    return result;
}

} // namespace zelvane
