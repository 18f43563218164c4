#pragma once

#include "Program.hpp"
#include "ServerProcess.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace zelvane::testing {

// A real wlroots compositor: sway on its headless backend with the pixman renderer (no GPU, no
// input), in a runtime directory of its own, stopped when the object goes. Sway refuses to
// run as root, so as root it runs as nobody. `socket()` is empty when it could not start.
class SwayServer {
  public:
    SwayServer() {
        char pattern[] = "/tmp/zelvane-sway-XXXXXX";
        if (!::mkdtemp(pattern)) return;
        directory_ = pattern;
        std::string config = (directory_ / "config").string();
        std::FILE* file = std::fopen(config.c_str(), "w");
        if (!file) return;
        std::fputs("xwayland disable\n", file);
        std::fclose(file);
        bool root = ::getuid() == 0;
        if (root && ::chown(pattern, 65534, 65534) != 0) return;
        process_.start([&] {
            // Nobody may not enter the test's folder (a clone in a 0700 home): sway works in its
            // own.
            if (::chdir(pattern) != 0) return;
            ::unsetenv("DISPLAY"), ::unsetenv("WAYLAND_DISPLAY");
            ::setenv("XDG_RUNTIME_DIR", pattern, 1);
            ::setenv("HOME", pattern, 1);
            ::setenv("WLR_BACKENDS", "headless", 1);
            ::setenv("WLR_LIBINPUT_NO_DEVICES", "1", 1);
            ::setenv("WLR_RENDERER", "pixman", 1);
            if (root)
                ::execlp("setpriv", "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                         "sway", "-c", config.c_str(), static_cast<char*>(nullptr));
            else
                ::execlp("sway", "sway", "-c", config.c_str(), static_cast<char*>(nullptr));
        });
        // Sway is ready for clients once its socket and its IPC socket are there.
        process_.waitUntilReady([&] {
            std::string wayland, ipc;
            for (auto& entry : std::filesystem::directory_iterator(directory_)) {
                std::string name = entry.path().filename().string();
                if (name.rfind("wayland-", 0) == 0 && name.find('.') == std::string::npos)
                    wayland = entry.path().string();
                if (name.rfind("sway-ipc.", 0) == 0) ipc = entry.path().string();
            }
            if (wayland.empty() || ipc.empty()) return false;
            socket_ = wayland, ipc_ = ipc;
            return true;
        });
    }
    ~SwayServer() {
        process_.stop();
        std::error_code ignored;
        if (!directory_.empty()) std::filesystem::remove_all(directory_, ignored);
    }

    const std::string& socket() const { return socket_; }

    // The JSON answer to a sway IPC query ("get_tree", "get_outputs"); empty when it failed.
    std::string query(const std::string& type) const {
        return runProgram("swaymsg -r -s '" + ipc_ + "' -t " + type + " 2>/dev/null").output;
    }

    // Runs a sway command through its IPC socket; true when it succeeded.
    bool command(const std::string& text) const {
        std::string line = "swaymsg -s '" + ipc_ + "' '" + text + "' >/dev/null 2>&1";
        return std::system(line.c_str()) == 0;
    }

  private:
    ServerProcess process_;
    std::filesystem::path directory_;
    std::string socket_, ipc_;
};

#define ZELVANE_REQUIRE_SWAY(server)                                                               \
    ZELVANE_REQUIRE_SERVER(!(server).socket().empty(),                                             \
                           "sway did not start on its headless backend", "is sway installed?")

} // namespace zelvane::testing
