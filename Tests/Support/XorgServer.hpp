#pragma once

#include "ServerProcess.hpp"

#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <unistd.h>

namespace zelvane::testing {

// A private Xorg with the dummy driver, stopped when the object goes. `display()` is empty
// when the server could not start.
class XorgServer {
  public:
    // On a display number of its own, or on `number` (one that a stopped server used).
    explicit XorgServer(std::optional<int> displayNumber = std::nullopt) {
        if (displayNumber) {
            start(*displayNumber);
            return;
        }
        // A number for each server rather than -displayfd's pick: Xorg names the keymap it
        // compiles after the display, and with -displayfd every server compiles "server-0",
        // so servers starting together remove each other's keymap and die. A number that a
        // live server holds is refused at once (its lock file); the next one is tried.
        int first = 100 + int(::getpid() % 800);
        for (int number = first; number < first + 20 && display_.empty(); ++number)
            start(number);
    }
    // Ends the server, as a session's end does.
    void stop() { process_.stop(); }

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
    // Starts a server on `number`; display_ is set once it accepts connections.
    void start(int number) {
        int fds[2];
        if (::pipe(fds) != 0) return;
        std::string log = std::string(ZELVANE_XORG_LOG_DIR) + "/xorg-" +
                          std::to_string(::getpid()) + "-" + std::to_string(number) + ".log";
        std::string fd = std::to_string(fds[1]);
        std::string name = ":" + std::to_string(number);
        process_.start([&] {
            ::close(fds[0]);
            ::execlp("Xorg", "Xorg", name.c_str(), "-displayfd", fd.c_str(), "-config",
                     ZELVANE_XORG_CONFIG, "-nolisten", "tcp", "-noreset", "-logfile", log.c_str(),
                     "-novtswitch", static_cast<char*>(nullptr));
        });
        ::close(fds[1]);
        // The server writes its display number once it accepts connections.
        std::string written;
        ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
        bool ready = process_.waitUntilReady([&] {
            for (char c; ::read(fds[0], &c, 1) == 1; written += c)
                if (c == '\n') return true;
            return false;
        });
        ::close(fds[0]);
        if (ready && !written.empty())
            display_ = ":" + written;
        else
            process_.stop(); // one that never answered is not left running
    }

    ServerProcess process_;
    std::string display_;
};

#define ZELVANE_REQUIRE_XORG(server)                                                               \
    ZELVANE_REQUIRE_SERVER(!(server).display().empty(), "the private Xorg did not start",          \
                           "xserver-xorg-video-dummy?")

} // namespace zelvane::testing
