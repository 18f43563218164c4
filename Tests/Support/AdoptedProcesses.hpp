#pragma once

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace zelvane::testing {

// Makes this process adopt the orphans among its descendants (a program's detached window,
// its guardian), so that a test can wait for them and none outlives it: whatever is still
// running when the object goes is killed, and every adopted process is reaped. Declare it
// before the test's own processes, so that it goes after them.
class AdoptedProcesses {
  public:
    AdoptedProcesses() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
    ~AdoptedProcesses() {
        for (pid_t pid : children()) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    }
    AdoptedProcesses(const AdoptedProcesses&) = delete;
    AdoptedProcesses& operator=(const AdoptedProcesses&) = delete;

    // True once the adopted (or own) child `pid` has ended and been reaped; false if it still
    // runs when the time is up.
    static bool waitForEnd(pid_t pid, int timeoutMs) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (true) {
            pid_t done = ::waitpid(pid, nullptr, WNOHANG);
            if (done == pid || (done < 0 && errno == ECHILD && !alive(pid))) return true;
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // This process's children now, from every thread's list (any thread may have forked).
    static std::vector<pid_t> children() {
        std::vector<pid_t> found;
        std::error_code error;
        for (auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
            std::ifstream list(task.path() / "children");
            for (pid_t pid; list >> pid;)
                found.push_back(pid);
        }
        return found;
    }

  private:
    static bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }
};

} // namespace zelvane::testing
