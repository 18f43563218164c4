#pragma once

#include "Program.hpp"
#include "TempDir.hpp"

#include <chrono>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace zelvane::testing {

// A desktop session of our own: a private session bus on which the real dconf service is
// started on demand, with the settings store, the runtime and the data directories in a
// temporary directory. Commands run in it through `environment()`.
class PrivateSession {
  public:
    PrivateSession() {
        for (const char* dir : {"config", "runtime", "data", "services"})
            std::filesystem::create_directories(temp_ / dir);
        ::chmod((temp_ / "runtime").c_str(), 0700);
        // Only dconf can be started by name here.
        writeText(temp_ / "services/ca.desrt.dconf.service",
                  "[D-BUS Service]\nName=ca.desrt.dconf\nExec=/usr/libexec/dconf-service\n");
        writeText(temp_ / "bus.conf",
                  "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
                  "1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                  "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>"
                  "<auth>EXTERNAL</auth><servicedir>" +
                      (temp_ / "services").string() +
                      "</servicedir><policy context=\"default\"><allow send_destination=\"*\" "
                      "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/>"
                      "</policy></busconfig>\n");
        std::string dirs = "XDG_CONFIG_HOME=" + testing::quoted((temp_ / "config").string()) +
                           " XDG_RUNTIME_DIR=" + testing::quoted((temp_ / "runtime").string()) +
                           " XDG_DATA_HOME=" + testing::quoted((temp_ / "data").string()) +
                           " GSETTINGS_BACKEND=dconf";
        // The bus hands its environment to the dconf service it starts.
        std::string addressFile = (temp_ / "address").string();
        daemon_ = std::make_unique<ChildProcess>(
            "env " + dirs + " dbus-daemon --nofork --config-file " +
                testing::quoted((temp_ / "bus.conf").string()) + " --print-address=1",
            addressFile);
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < end) {
            std::string text = readText(addressFile);
            if (text.find('\n') != std::string::npos) {
                address_ = text.substr(0, text.find('\n'));
                break;
            }
            if (!daemon_->running()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        environment_ = "env DBUS_SESSION_BUS_ADDRESS=" + testing::quoted(address_) + " " + dirs;
    }

    bool ready() const { return !address_.empty(); }
    const std::string& address() const { return address_; }
    // "env …" that puts a command into this session.
    const std::string& environment() const { return environment_; }
    std::filesystem::path config() const { return temp_ / "config"; }
    std::filesystem::path data() const { return temp_ / "data"; }
    std::filesystem::path path() const { return temp_.path(); }

    // Moves this process into the session; before its first use of GLib.
    void enter() const {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", config().c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (temp_ / "runtime").c_str(), 1);
        ::setenv("XDG_DATA_HOME", data().c_str(), 1);
        ::setenv("GSETTINGS_BACKEND", "dconf", 1);
    }

    // The gsettings command in this session; its output without the final newline.
    std::string gsettings(const std::string& arguments) const {
        std::string out = runProgram(environment_ + " gsettings " + arguments + " 2>&1").output;
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }

  private:
    TempDir temp_;
    std::unique_ptr<ChildProcess> daemon_;
    std::string address_, environment_;
};

// One session for the whole test process, entered on first use: GLib reads its directories
// and connects to the session bus once per process.
inline PrivateSession& sharedSession() {
    static PrivateSession instance;
    static bool entered = (instance.enter(), true);
    (void)entered;
    return instance;
}

} // namespace zelvane::testing
