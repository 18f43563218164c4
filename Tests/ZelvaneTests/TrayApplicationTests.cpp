// The whole program with a stand-in panel on a private session bus: the tray registered at
// start or when the panel appears later, its menu read and clicked, and the window opened by
// a second start where no panel exists.
#include "FakeTime.hpp"
#include "PrivateBus.hpp"
#include "PrivateNetwork.hpp"
#include "TempDir.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/wait.h>

using namespace zelvane;
using namespace zelvane::testing;

namespace {

const std::string program = ZELVANE_BINARY;

// This process's children, of every thread.
std::vector<pid_t> children() {
    std::vector<pid_t> found;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::istringstream list(readText(task.path() / "children"));
        for (pid_t pid; list >> pid;)
            found.push_back(pid);
    }
    return found;
}

class TrayApplicationTest : public ::testing::Test {
  protected:
    TempDir temp;
    std::unique_ptr<PrivateSessionBus> bus;

    void SetUp() override {
        ZELVANE_REQUIRE_PRIVATE_NETWORK();
        // The windows the program starts detached become this process's children, so that
        // the test can see them end and reap them.
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    }
    void TearDown() override {
        bus.reset();
        // Whatever the test started and is still here (a window left by a failed test) goes
        // with it, and with the descriptors it inherited from the test.
        for (pid_t stray : children()) {
            ::kill(stray, SIGKILL);
            ::waitpid(stray, nullptr, 0);
        }
    }

    bool startBus(bool withWatcher) {
        bus = std::make_unique<PrivateSessionBus>(
            ZELVANE_DBUS_DIR "/bus.conf", ZELVANE_DBUS_DIR "/fake_tray.py",
            withWatcher ? "--watcher" : "", "org.zelvane.TrayTest");
        if (bus->ready()) return true;
        if (std::getenv("CI"))
            ADD_FAILURE() << "the private bus with its stand-in panel did not start";
        return false;
    }
    // Noon in Madrid, the clock running on from there: the menu's lines hold for minutes.
    std::string environment() const {
        return "env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=offscreen TZ=Europe/Madrid "
               "DBUS_SESSION_BUS_ADDRESS=" +
               quoted(bus->address()) + " XDG_DATA_HOME=" + quoted(temp / "data") +
               " XDG_CONFIG_HOME=" + quoted(temp / "config") +
               " XDG_RUNTIME_DIR=" + quoted(temp.path()) +
               " " ZELVANE_FAKETIME_PRELOAD
               " FAKETIME='@2026-10-17 12:00:00' FAKETIME_DONT_FAKE_MONOTONIC=1 ";
    }
    std::unique_ptr<ChildProcess> launch() {
        return std::make_unique<ChildProcess>(environment() + quoted(program),
                                              (temp / "output.txt").string());
    }
    // The item the program registered, once it has.
    QString item() {
        QString found;
        pumpUntil(
            [&] {
                QStringList items = bus->value<QStringList>("Items");
                if (!items.isEmpty()) found = items.first();
                return !found.isEmpty();
            },
            20000);
        return found;
    }
    std::string settings() { return readText(temp / "data/Zelvane/settings.json"); }
};

} // namespace

TEST_F(TrayApplicationTest, APanelThatAppearsLaterShowsTheMenuAndItsClicksReachTheEngine) {
    if (!startBus(false)) GTEST_SKIP() << "no dbus-daemon or python3-dbus";
    auto app = launch();
    ASSERT_TRUE(pumpUntil(
        [&] { return readText(temp / "output.txt").find("no panel") != std::string::npos; }, 20000))
        << readText(temp / "output.txt");
    EXPECT_TRUE(app->running());
    bus->control("StartWatcher"); // the panel starts after the program, as at login
    QString service = item();
    ASSERT_TRUE(service.startsWith("org.kde.StatusNotifierItem-")) << service.toStdString();
    // The panel draws the tray: the resident program holds no Qt Gui or Widgets.
    std::string maps = readText("/proc/" + std::to_string(app->pid()) + "/maps");
    EXPECT_NE(maps.find("libQt6Core"), std::string::npos);
    EXPECT_EQ(maps.find("libQt6Gui"), std::string::npos);
    EXPECT_EQ(maps.find("libQt6Widgets"), std::string::npos);

    auto dumped = runProgram(environment() + quoted(program) + " --dump-menu 2>/dev/null");
    EXPECT_EQ(bus->value<QString>("Layout", {service}).toStdString(), dumped.output);

    ASSERT_TRUE(bus->value<bool>("Click", {service, QString("Strong (night 1500K)")}));
    ASSERT_TRUE(bus->value<bool>("Click", {service, QString("Dark mode after sunset")}));
    ASSERT_TRUE(bus->value<bool>("Click", {service, QString("Turn off for an hour")}));
    std::string saved = settings();
    EXPECT_NE(saved.find("\"warmth\": \"strong\""), std::string::npos) << saved;
    EXPECT_NE(saved.find("\"darkModeAtNight\": false"), std::string::npos) << saved;
    EXPECT_NE(saved.find("\"pausedUntil\""), std::string::npos) << saved;
    EXPECT_NE(bus->value<QString>("Layout", {service}).toStdString().find("Turn back on\n"),
              std::string::npos);

    ASSERT_TRUE(bus->value<bool>("Click", {service, QString("Quit Zelvane")}));
    EXPECT_EQ(app->wait(20000), 0);
    EXPECT_TRUE(pumpUntil([&] { return bus->value<QStringList>("Items").isEmpty(); }, 20000));
}

TEST_F(TrayApplicationTest, WithoutAPanelASecondStartOpensTheWindow) {
    if (!startBus(false)) GTEST_SKIP() << "no dbus-daemon or python3-dbus";
    auto app = launch();
    ASSERT_TRUE(pumpUntil([&] { return bus->hasOwner("org.zelvane.Zelvane"); }, 20000))
        << readText(temp / "output.txt");
    EXPECT_FALSE(bus->hasOwner("org.zelvane.ZelvaneWindow"));
    ChildProcess second(environment() + quoted(program));
    EXPECT_EQ(second.wait(20000), 0);
    ASSERT_TRUE(pumpUntil([&] { return bus->hasOwner("org.zelvane.ZelvaneWindow"); }, 20000));
    pid_t window = pid_t(bus->bus().interface()->servicePid("org.zelvane.ZelvaneWindow").value());
    // Once more: the window that is open comes forward, no second one opens.
    ChildProcess third(environment() + quoted(program));
    EXPECT_EQ(third.wait(20000), 0);
    EXPECT_TRUE(app->running());
    // The window's process ends with the program.
    app->signal(SIGTERM);
    EXPECT_EQ(app->wait(20000), 0);
    int status = -1;
    EXPECT_TRUE(pumpUntil([&] { return ::waitpid(window, &status, WNOHANG) == window; }, 20000));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::string output = readText(temp / "output.txt");
    std::string line = "Zelvane: no panel shows tray icons here";
    EXPECT_NE(output.find(line), std::string::npos) << output;
    EXPECT_EQ(output.find(line), output.rfind(line)) << output; // said once
}
