#pragma once

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace zelvane::testing {

// A display server a test starts for itself: forked with its output to /dev/null, waited for
// until it is ready, and ended as a session's end ends it (SIGTERM, then SIGKILL).
class ServerProcess {
  public:
    ServerProcess() = default;
    ~ServerProcess() { stop(); }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // Runs `exec` in the child once its standard streams go to /dev/null; `exec` replaces the
    // child with the server, and a return from it means the server could not be run.
    void start(const std::function<void()>& exec) {
        pid_ = ::fork();
        if (pid_ == 0) {
            int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0), ::dup2(null, 1), ::dup2(null, 2);
            exec();
            ::_exit(127);
        }
    }

    // Polls until `ready` holds; false when the server ended first or twenty seconds passed.
    bool waitUntilReady(const std::function<bool()>& ready) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (pid_ > 0 && std::chrono::steady_clock::now() < end) {
            int status;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            if (ready()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // Asks the server to end, and ends it after three seconds if it has not.
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status;
        for (int i = 0; i < 300; ++i) {
            if (::waitpid(pid_, &status, WNOHANG) != 0) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
};

// A server the test cannot do without: fails under CI, where it must start, and skips elsewhere.
#define ZELVANE_REQUIRE_SERVER(started, what, hint)                                                \
    do {                                                                                           \
        if (!(started)) {                                                                          \
            if (std::getenv("CI")) FAIL() << what;                                                 \
            GTEST_SKIP() << what << " (" << hint << ")";                                           \
        }                                                                                          \
    } while (0)

} // namespace zelvane::testing
