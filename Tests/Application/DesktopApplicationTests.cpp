// The whole program on GNOME and on KDE Plasma: a private session bus with the real dconf
// service and a stand-in for the desktop's night-light service, the program under libfaketime
// at night, and every way it can end.
#include "FakeTime.hpp"
#include "PrivateNetwork.hpp"
#include "PrivateSession.hpp"
#include "Program.hpp"
#include "WholeProgram.hpp"

#include <csignal>
#include <functional>
#include <gtest/gtest.h>

using namespace zelvane::testing;

namespace {

const std::string program = ZELVANE_BINARY;
const std::string schema = "org.gnome.settings-daemon.plugins.color";
const std::string userKwinrc = "# KWin's settings\n[Desktops]\nNumber=2\n\n[NightColor]\n"
                               "# chosen in System Settings\nActive=true\nMode=Location\n\n"
                               "[Wayland]\nInputMethod[$e]=\n";

std::string trimmed(std::string text) {
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

} // namespace

class DesktopApplicationTest : public ::testing::Test {
  protected:
    PrivateSession session;
    std::unique_ptr<ChildProcess> desktop;
    std::filesystem::path output = session.path() / "output.txt";

    void SetUp() override {
        ZELVANE_REQUIRE_PRIVATE_NETWORK();
        if (!session.ready()) {
            if (std::getenv("CI")) FAIL() << "the private session bus did not start";
            GTEST_SKIP() << "no dbus-daemon";
        }
    }
    // The stand-in for GNOME's colour plugin or for KWin, once its names are on the bus.
    void startDesktop(const std::string& kind) {
        desktop = std::make_unique<ChildProcess>(session.environment() + " /usr/bin/python3 " +
                                                 ZELVANE_DBUS_DIR "/fake_desktop.py " + kind);
        ASSERT_TRUE(waitFor([&] { return owned("org.zelvane.Test"); }));
    }
    bool owned(const std::string& name) {
        return runProgram(session.environment() +
                          " gdbus call --session --dest org.freedesktop.DBus --object-path "
                          "/org/freedesktop/DBus --method org.freedesktop.DBus.NameHasOwner " +
                          name + " 2>/dev/null")
                   .output.find("true") != std::string::npos;
    }
    std::string calls() {
        return runProgram(session.environment() +
                          " gdbus call --session --dest org.zelvane.Test --object-path /control "
                          "--method org.zelvane.Test.Calls 2>/dev/null")
            .output;
    }
    // The program at a wall-clock time in Madrid, its clock running from there.
    std::unique_ptr<ChildProcess> launch(const std::string& wall = "2026-10-18 01:00:00") {
        return std::make_unique<ChildProcess>(
            session.environment() + " env -u DISPLAY -u WAYLAND_DISPLAY TZ=Europe/Madrid" +
                " " ZELVANE_FAKETIME_PRELOAD " FAKETIME=" + zelvane::testing::quoted("@" + wall) +
                " FAKETIME_DONT_FAKE_MONOTONIC=1 " + zelvane::testing::quoted(program),
            output.string());
    }
    std::string get(const std::string& key) {
        return session.gsettings("get " + schema + " " + key);
    }
    void set(const std::string& key, const std::string& value) {
        session.gsettings("set " + schema + " " + key + " " + zelvane::testing::quoted(value));
    }
    // Empty when the key holds no value of its own.
    std::string stored(const std::string& key) {
        return trimmed(runProgram(session.environment() +
                                  " dconf read /org/gnome/settings-daemon/plugins/color/" + key)
                           .output);
    }
    // Up and running: the night server answers once the engine has started.
    bool serving() { return !bridgeState().empty(); }
    bool temperatureIs(const std::string& value) {
        return waitFor([&] { return get("night-light-temperature") == value; });
    }
    // SIGKILL to the program and to its guardian first, so that nothing gives anything back.
    void killWithGuardian(ChildProcess& app) {
        std::string children = readText("/proc/" + std::to_string(app.pid()) + "/task/" +
                                        std::to_string(app.pid()) + "/children");
        for (size_t at = 0; at < children.size();) {
            size_t end = children.find(' ', at);
            if (end == std::string::npos) end = children.size();
            if (end > at) ::kill(std::stoi(children.substr(at, end - at)), SIGKILL);
            at = end + 1;
        }
        app.endWith(SIGKILL);
    }
};

TEST_F(DesktopApplicationTest, GnomeShowsTheNightAndQuitGivesBackTheUsersValues) {
    startDesktop("gnome");
    set("night-light-enabled", "false");
    set("night-light-temperature", "4000");
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        auto app = launch();
        ASSERT_TRUE(serving()) << signal;
        ASSERT_TRUE(temperatureIs("uint32 1900")) << signal; // the medium warmth's night
        EXPECT_EQ(get("night-light-enabled"), "true");
        EXPECT_EQ(get("night-light-schedule-automatic"), "false");
        EXPECT_EQ(get("night-light-schedule-from"), "12.0");
        EXPECT_EQ(get("night-light-schedule-to"), "11.99");
        EXPECT_TRUE(std::filesystem::exists(session.data() / "Zelvane/gnome-night-light.saved"));
        EXPECT_EQ(app->endWith(signal), 0) << signal;
        EXPECT_EQ(get("night-light-enabled"), "false") << signal;
        EXPECT_EQ(get("night-light-temperature"), "uint32 4000") << signal;
        EXPECT_EQ(stored("night-light-schedule-automatic"), "") << signal;
        EXPECT_FALSE(std::filesystem::exists(session.data() / "Zelvane/gnome-night-light.saved"));
    }
}

// After a SIGKILL the guardian gives the user's values back at once, as `--reset` does.
TEST_F(DesktopApplicationTest, GnomeValuesAreGivenBackByTheGuardianAfterAKill) {
    startDesktop("gnome");
    set("night-light-temperature", "4000");
    auto killed = launch();
    ASSERT_TRUE(temperatureIs("uint32 1900"));
    killed->endWith(SIGKILL);
    EXPECT_TRUE(temperatureIs("uint32 4000"));
    EXPECT_TRUE(waitFor([&] { return stored("night-light-enabled").empty(); }));
    EXPECT_FALSE(std::filesystem::exists(session.data() / "Zelvane/gnome-night-light.saved"));
}

// Killed with its guardian (a power cut, an OOM kill of the group): a change the user made
// before the next start stays, and the saved values come back only over our own last write.
TEST_F(DesktopApplicationTest, AChangeMadeBetweenAKillAndTheNextStartStays) {
    startDesktop("gnome");
    struct Case {
        const char* name;
        std::function<void()> meanwhile;
        const char* after; // the temperature once the next run quits
    } cases[] = {
        {"untouched", [] {}, "uint32 4000"},
        {"the user set 5500 K", [&] { set("night-light-temperature", "5500"); }, "uint32 5500"},
    };
    for (const Case& c : cases) {
        session.gsettings("reset-recursively " + schema);
        set("night-light-temperature", "4000");
        auto killed = launch();
        ASSERT_TRUE(temperatureIs("uint32 1900")) << c.name;
        killWithGuardian(*killed);
        c.meanwhile();
        auto next = launch();
        ASSERT_TRUE(serving()) << c.name;
        EXPECT_EQ(next->endWith(SIGTERM), 0) << c.name;
        EXPECT_EQ(get("night-light-temperature"), c.after) << c.name;
    }
}

// The one-shot words while the resident copy runs: they read, and the running copy keeps
// the night light (and its saved copy of the user's values).
TEST_F(DesktopApplicationTest, OneShotWordsLeaveTheNightLightToTheRunningCopy) {
    startDesktop("gnome");
    set("night-light-temperature", "4000");
    auto app = launch();
    ASSERT_TRUE(temperatureIs("uint32 1900"));
    ASSERT_TRUE(serving());
    for (const char* word : {"--dump-menu", "--gamma", "--print-schedule"}) {
        auto result = runProgram(session.environment() + " env -u DISPLAY -u WAYLAND_DISPLAY " +
                                 zelvane::testing::quoted(program) + " " + word + " 2>&1");
        EXPECT_EQ(result.status, 0) << word;
        EXPECT_TRUE(std::filesystem::exists(session.data() / "Zelvane/gnome-night-light.saved"))
            << word;
        EXPECT_EQ(get("night-light-temperature"), "uint32 1900") << word;
    }
    set("night-light-enabled", "true"); // what we wrote: no change of the user's
    EXPECT_EQ(app->endWith(SIGTERM), 0);
    EXPECT_EQ(readText(output).find("leaving it to the desktop"), std::string::npos)
        << readText(output);
    EXPECT_EQ(get("night-light-temperature"), "uint32 4000");
}

// GNOME's own pause, as the menu shows it; the top bar's indicator is off by day.
TEST_F(DesktopApplicationTest, TheMenuShowsGnomesOwnPause) {
    startDesktop("gnome");
    runProgram(session.environment() +
               " gdbus call --session --dest org.zelvane.Test --object-path /control --method "
               "org.zelvane.Test.Set DisabledUntilTomorrow '<true>' >/dev/null 2>&1");
    auto dump =
        runProgram(session.environment() + " env -u DISPLAY -u WAYLAND_DISPLAY TZ=Europe/Madrid " +
                   zelvane::testing::quoted(program) + " --dump-menu");
    EXPECT_EQ(dump.output.substr(0, dump.output.find('\n')), "Off until tomorrow (GNOME)  (grey)");
    auto app = launch("2026-10-18 13:00:00");
    ASSERT_TRUE(serving());
    EXPECT_TRUE(waitFor([&] { return get("night-light-enabled") == "false"; }));
    EXPECT_EQ(app->endWith(SIGTERM), 0);
}

// gsd-color starting after Zelvane (a login race): Zelvane moves to its night light.
TEST_F(DesktopApplicationTest, ANightLightThatAppearsLaterIsFollowed) {
    set("night-light-temperature", "4000");
    auto app = launch();
    ASSERT_TRUE(serving());
    EXPECT_EQ(get("night-light-temperature"), "uint32 4000");
    startDesktop("gnome");
    EXPECT_TRUE(temperatureIs("uint32 1900")) << readText(output);
    EXPECT_EQ(app->endWith(SIGTERM), 0);
    EXPECT_EQ(get("night-light-temperature"), "uint32 4000");
}

TEST_F(DesktopApplicationTest, AGnomeUserChangeWhileRunningStopsTheWrites) {
    startDesktop("gnome");
    set("night-light-enabled", "false");
    auto app = launch();
    ASSERT_TRUE(temperatureIs("uint32 1900"));
    set("night-light-temperature", "5000"); // in GNOME's settings
    EXPECT_TRUE(waitFor([&] {
        return readText(output).find("Zelvane: GNOME's night light was changed in its settings; "
                                     "leaving it to the desktop\n") != std::string::npos;
    })) << readText(output);
    EXPECT_EQ(app->endWith(SIGTERM), 0);
    EXPECT_EQ(get("night-light-temperature"), "uint32 5000"); // the user's choice stays
    EXPECT_EQ(get("night-light-enabled"), "false");           // the rest is given back
}

TEST_F(DesktopApplicationTest, GammaNamesTheDesktopAndItsTemperature) {
    startDesktop("gnome");
    set("night-light-enabled", "true");
    set("night-light-temperature", "3300");
    auto gamma = runProgram(session.environment() + " env -u DISPLAY -u WAYLAND_DISPLAY " +
                            zelvane::testing::quoted(program) + " --gamma");
    EXPECT_EQ(gamma.status, 0);
    EXPECT_EQ(gamma.output, "Screens: GNOME night light at 3300K\n");
}

TEST_F(DesktopApplicationTest, KdeShowsTheNightThroughKwinrcAndGivesItBackByteForByte) {
    writeText(session.config() / "kwinrc", userKwinrc);
    startDesktop("kwin6");
    auto nightTemperature = [&] {
        std::string text = readText(session.config() / "kwinrc");
        return text.find("NightTemperature=1900\n") != std::string::npos &&
               text.find("Mode=Constant\n") != std::string::npos;
    };
    auto killed = launch();
    ASSERT_TRUE(waitFor(nightTemperature)) << readText(session.config() / "kwinrc");
    EXPECT_TRUE(waitFor([&] {
        return calls().find("ConfigChanged NightColor Mode,NightTemperature") != std::string::npos;
    })) << calls();
    killed->endWith(SIGKILL); // the guardian gives it back
    EXPECT_TRUE(waitFor([&] { return readText(session.config() / "kwinrc") == userKwinrc; }));
    auto next = launch();
    ASSERT_TRUE(serving()) << "running " << next->running() << "\n" << readText(output);
    EXPECT_TRUE(waitFor(nightTemperature));
    EXPECT_EQ(next->endWith(SIGTERM), 0) << readText(output);
    EXPECT_EQ(readText(session.config() / "kwinrc"), userKwinrc);
    auto gamma = runProgram(session.environment() + " env -u DISPLAY -u WAYLAND_DISPLAY " +
                            zelvane::testing::quoted(program) + " --gamma");
    EXPECT_EQ(gamma.output, "Screens: KDE Plasma night light at 6500K\n"); // KWin reloaded
}
