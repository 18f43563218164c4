#pragma once

// A dbus-daemon of the test's own, without Qt: its address for the connections under test.
#include <csignal>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zelvane::testing {

class DBusDaemon {
  public:
    explicit DBusDaemon(const std::string& config) {
        int fds[2];
        if (::pipe(fds) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM); // gone with a test that crashed, too
            ::close(fds[0]);
            std::string fd = std::to_string(fds[1]);
            ::execlp("dbus-daemon", "dbus-daemon", "--config-file", config.c_str(), "--nofork",
                     ("--print-address=" + fd).c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        // The daemon prints its address once it listens.
        char buffer[512];
        ssize_t n = pid_ > 0 ? ::read(fds[0], buffer, sizeof buffer - 1) : -1;
        ::close(fds[0]);
        if (n <= 0) return;
        address_.assign(buffer, size_t(n));
        address_ = address_.substr(0, address_.find('\n'));
    }
    ~DBusDaemon() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    DBusDaemon(const DBusDaemon&) = delete;
    DBusDaemon& operator=(const DBusDaemon&) = delete;

    // Empty when the daemon did not start.
    const std::string& address() const { return address_; }

  private:
    pid_t pid_ = -1;
    std::string address_;
};

} // namespace zelvane::testing
