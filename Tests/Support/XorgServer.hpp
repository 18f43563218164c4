#pragma once

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace zelvane::testing {

// A private Xorg with the dummy driver on a display number it picks itself (-displayfd),
// stopped when the object goes. `display()` is empty when the server could not start.
class XorgServer {
  public:
    // On a display number of its own choosing, or on `number` (one that a stopped server used).
    explicit XorgServer(std::optional<int> displayNumber = std::nullopt) {
        int fds[2];
        if (::pipe(fds) != 0) return;
        std::string log =
            std::string(ZELVANE_XORG_LOG_DIR) + "/xorg-" + std::to_string(::getpid()) + ".log";
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(fds[0]);
            int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0), ::dup2(null, 1), ::dup2(null, 2);
            std::string fd = std::to_string(fds[1]);
            std::string name = displayNumber ? ":" + std::to_string(*displayNumber) : "";
            if (displayNumber)
                ::execlp("Xorg", "Xorg", name.c_str(), "-displayfd", fd.c_str(), "-config",
                         ZELVANE_XORG_CONFIG, "-nolisten", "tcp", "-noreset", "-logfile",
                         log.c_str(), "-novtswitch", static_cast<char*>(nullptr));
            ::execlp("Xorg", "Xorg", "-displayfd", fd.c_str(), "-config", ZELVANE_XORG_CONFIG,
                     "-nolisten", "tcp", "-noreset", "-logfile", log.c_str(), "-novtswitch",
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        // The server writes its display number once it accepts connections.
        std::string number;
        char c;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
        while (std::chrono::steady_clock::now() < end) {
            ssize_t n = ::read(fds[0], &c, 1);
            if (n == 1) {
                if (c == '\n') break;
                number += c;
            } else if (n == 0) {
                break;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        ::close(fds[0]);
        if (!number.empty()) display_ = ":" + number;
    }
    ~XorgServer() { stop(); }
    // Ends the server, as a session's end does.
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status;
        for (int i = 0; i < 300 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    XorgServer(const XorgServer&) = delete;
    XorgServer& operator=(const XorgServer&) = delete;

    const std::string& display() const { return display_; }

    // Runs xrandr on this server; true when it succeeded.
    bool xrandr(const std::string& arguments) const {
        std::string line = "DISPLAY=" + display_ + " xrandr " + arguments + " >/dev/null 2>&1";
        return std::system(line.c_str()) == 0;
    }
    // Connects a second output to the right of the first.
    bool plugSecondOutput() const {
        xrandr("--newmode zelvane_1024 63.50 1024 1072 1176 1328 768 771 775 798 -hsync +vsync");
        return xrandr("--addmode DUMMY1 zelvane_1024") &&
               xrandr("--output DUMMY1 --mode zelvane_1024 --right-of DUMMY0");
    }

  private:
    pid_t pid_ = -1;
    std::string display_;
};

// Fails under CI, where the server must start, and skips elsewhere.
#define ZELVANE_REQUIRE_XORG(server)                                                               \
    do {                                                                                           \
        if ((server).display().empty()) {                                                          \
            if (std::getenv("CI")) FAIL() << "the private Xorg did not start";                     \
            GTEST_SKIP() << "the private Xorg did not start (xserver-xorg-video-dummy?)";          \
        }                                                                                          \
    } while (0)

} // namespace zelvane::testing
