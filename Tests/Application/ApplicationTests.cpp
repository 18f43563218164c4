// The whole program in application mode, without a display: the browser bridge on the real
// port, the single instance and every termination signal.
#include "FakeTime.hpp"
#include "LoopbackClient.hpp"
#include "PrivateNetwork.hpp"
#include "Program.hpp"
#include "TempDir.hpp"
#include "WholeProgram.hpp"

#include <gtest/gtest.h>
#include <memory>
#include <regex>
#include <vector>

using namespace zelvane;
using namespace zelvane::testing;

namespace {

const std::string program = ZELVANE_BINARY;

class ApplicationTest : public ::testing::Test {
  protected:
    TempDir temp;
    void SetUp() override { ZELVANE_REQUIRE_PRIVATE_NETWORK(); }
    std::string environment() const {
        return "env -u DISPLAY -u WAYLAND_DISPLAY TZ=Europe/Madrid " + ownDirectories(temp);
    }
    std::unique_ptr<ChildProcess> launch() {
        return std::make_unique<ChildProcess>(environment() + quoted(program),
                                              (temp / "output.txt").string());
    }
};

} // namespace

TEST_F(ApplicationTest, ServesTheStateAndStaysTheOnlyInstance) {
    auto first = launch();
    std::string answer = bridgeState();
    EXPECT_TRUE(std::regex_match(answer, std::regex(R"(\{"level":[0-3]\.\d{3},"paused":false\})")))
        << answer;
    EXPECT_EQ(readText(temp / "output.txt"),
              "Zelvane: no graphical session; running without a tray icon\n");

    ChildProcess second(environment() + quoted(program));
    EXPECT_EQ(second.wait(30000), 0);
    EXPECT_TRUE(first->running());
    EXPECT_FALSE(bridgeState().empty());
    // The shipped extension was copied out for the browser.
    EXPECT_TRUE(std::filesystem::exists(temp / "data/Zelvane/Comet Extension/manifest.json"));
}

// The rows of the command-line table that start the application: no word, or words that are
// no option (a launcher may pass a file): it says on standard error that it has no tray here,
// keeps running and quits cleanly.
TEST_F(ApplicationTest, WordsThatAreNoOptionStartTheApplication) {
    for (std::string words : {"", "tonight", "2026-10-17"}) {
        auto app = std::make_unique<ChildProcess>(environment() + quoted(program) + " " + words,
                                                  (temp / "output.txt").string());
        ASSERT_FALSE(bridgeState().empty()) << words;
        EXPECT_EQ(readText(temp / "output.txt"),
                  "Zelvane: no graphical session; running without a tray icon\n")
            << words;
        EXPECT_EQ(app->endWith(SIGTERM), 0) << words;
    }
}

TEST_F(ApplicationTest, ASecondCopyStaysOutWhateverTheRuntimeDirectory) {
    auto first = launch();
    ASSERT_FALSE(bridgeState().empty());
    // The lock needs no directory: one that is missing, or none at all, changes nothing.
    for (std::string runtime :
         {"XDG_RUNTIME_DIR=" + quoted(temp / "missing"), std::string("env -u XDG_RUNTIME_DIR")}) {
        ChildProcess second(environment() + runtime + " " + quoted(program));
        EXPECT_EQ(second.wait(30000), 0) << runtime;
        EXPECT_TRUE(first->running()) << runtime;
    }
}

TEST_F(ApplicationTest, EveryTerminationSignalQuitsCleanly) {
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        auto app = launch();
        ASSERT_FALSE(bridgeState().empty()) << signal;
        EXPECT_EQ(app->endWith(signal), 0) << signal;
    }
}

TEST_F(ApplicationTest, ABurstOnThePortLeavesTheBridgeAnsweringAndTheProgramQuitting) {
    auto app = launch();
    ASSERT_FALSE(bridgeState().empty());
    // Connections of every kind, as a page can make them; they stay open while the program is
    // asked for its state and then told to quit.
    const std::string request = "GET /state HTTP/1.1\r\nHost: 127.0.0.1:38471\r\n\r\n";
    const std::string sends[] = {request, request.substr(0, 20), ""};
    std::vector<std::unique_ptr<LoopbackClient>> burst;
    for (int i = 0; i < 600; ++i) {
        burst.push_back(std::make_unique<LoopbackClient>(38471));
        burst.back()->send(sends[i % 3]);
    }
    EXPECT_FALSE(bridgeState(20000).empty());
    EXPECT_EQ(app->endWith(SIGTERM), 0);
}

TEST_F(ApplicationTest, ABusyPortIsSaidOnceAndTheProgramRunsOn) {
    int blocker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(38471);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(blocker, 1), 0);
    auto app = launch();
    const std::string line = "Zelvane: port 38471 is busy; retrying\n";
    std::string output;
    EXPECT_TRUE(waitFor([&] {
        output = readText(temp / "output.txt");
        return output.find(line) != std::string::npos;
    })) << output;
    EXPECT_EQ(output.find(line), output.rfind(line)) << output;
    EXPECT_TRUE(app->running());
    ::close(blocker);
}

TEST_F(ApplicationTest, ALockLeftByACrashedCopyDoesNotBlock) {
    auto crashed = launch();
    ASSERT_FALSE(bridgeState().empty());
    crashed->endWith(SIGKILL);
    auto next = launch();
    EXPECT_FALSE(bridgeState().empty());
    EXPECT_TRUE(next->running());
}

namespace {

// A dbus-daemon of its own with the stand-in services, driven with dbus-send.
class PrivateBusProcess {
  public:
    explicit PrivateBusProcess(const TempDir& temp) : temp_(temp) {
        daemon_ = std::make_unique<ChildProcess>("dbus-daemon --config-file " ZELVANE_DBUS_DIR
                                                 "/bus.conf --nofork --print-address=1",
                                                 (temp / "bus-address").string());
        waitFor([&] {
            std::string text = readText(temp / "bus-address");
            if (text.find('\n') != std::string::npos) address_ = text.substr(0, text.find('\n'));
            return !address_.empty();
        });
        if (address_.empty()) return;
        services_ = std::make_unique<ChildProcess>(
            "env DBUS_SESSION_BUS_ADDRESS=" + zelvane::testing::quoted(address_) +
            " /usr/bin/python3 " ZELVANE_DBUS_DIR "/fake_services.py");
        waitFor([this] { return ready(); });
    }
    bool ready() {
        if (address_.empty()) return false;
        auto reply = runProgram("dbus-send --bus=" + zelvane::testing::quoted(address_) +
                                " --print-reply --dest=org.freedesktop.DBus / "
                                "org.freedesktop.DBus.NameHasOwner string:org.zelvane.Test "
                                "2>/dev/null");
        return reply.output.find("boolean true") != std::string::npos;
    }
    void control(const std::string& method, const std::string& argument) {
        runProgram("dbus-send --bus=" + zelvane::testing::quoted(address_) +
                   " --print-reply --dest=org.zelvane.Test /control org.zelvane.Test." + method +
                   " " + argument + " >/dev/null 2>&1");
    }
    const std::string& address() const { return address_; }

  private:
    const TempDir& temp_;
    std::string address_;
    std::unique_ptr<ChildProcess> daemon_, services_;
};

size_t countOf(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

} // namespace

TEST_F(ApplicationTest, FiveNightsOnTheSystemBusTeachTheBedtime) {
    PrivateBusProcess bus(temp);
    if (!bus.ready()) {
        if (std::getenv("CI")) FAIL() << "the private bus with its stand-in services did not start";
        GTEST_SKIP() << "no dbus-daemon or python3-dbus";
    }
    // The program's clock is read from a file that the test rewrites: it runs on from each
    // instant written there. Its timers keep real time.
    auto clockFile = temp / "clock";
    // Replaced in one step: the program never reads a half-written file (the real time).
    auto setClock = [&](const std::string& wall) {
        writeText(temp / "clock.new", "@" + wall + "\n");
        std::filesystem::rename(temp / "clock.new", clockFile);
    };
    setClock("2026-11-02 12:00:00");
    std::string clockEnvironment =
        ZELVANE_FAKETIME_PRELOAD " FAKETIME_TIMESTAMP_FILE=" + quoted(clockFile.string()) +
        " FAKETIME_NO_CACHE=1 FAKETIME_DONT_FAKE_MONOTONIC=1 ";
    // The machine's own journal stays out of it where a mount namespace can hide it.
    std::string ownJournal =
        runProgram("unshare -m true 2>/dev/null").status == 0
            ? "unshare -m sh -c 'for d in /var/log/journal /run/log/journal; do [ -d $d ] && "
              "mount -t tmpfs none $d; done; exec \"$0\" \"$@\"' "
            : "";
    auto app = std::make_unique<ChildProcess>(
        ownJournal + environment() + "XDG_SESSION_ID= DBUS_SYSTEM_BUS_ADDRESS=" +
            quoted(bus.address()) + " DBUS_SESSION_BUS_ADDRESS=" + quoted(bus.address()) + " " +
            clockEnvironment + quoted(program),
        (temp / "output.txt").string());
    ASSERT_FALSE(bridgeState().empty()) << readText(temp / "output.txt");

    auto record = temp / "data/Zelvane/display-events.log";
    size_t lines = 0;
    for (int night = 2; night <= 6; ++night) {
        std::string evening = "2026-11-0" + std::to_string(night);
        std::string morning = "2026-11-0" + std::to_string(night + 1);
        // Half a minute in: the clock may read a moment before the instant written.
        setClock(evening + " 23:10:30");
        bus.control("EmitPrepareForSleep", "boolean:true");
        ASSERT_TRUE(waitFor([&] { return countOf(readText(record), "\n") == lines + 1; }))
            << readText(record);
        setClock(morning + " 06:55:30");
        bus.control("EmitPrepareForSleep", "boolean:false");
        ASSERT_TRUE(waitFor([&] { return countOf(readText(record), "\n") == lines + 2; }))
            << readText(record);
        lines += 2;
        EXPECT_NE(readText(record).find(evening + " 23:1"), std::string::npos) << readText(record);
    }
    // Past the six hours after the last refresh: the engine reads the record again.
    setClock("2026-11-07 13:30:00");
    auto history = temp / "data/Zelvane/sleep-history.json";
    EXPECT_TRUE(waitFor([&] { return countOf(readText(history), "\"night\"") == 5; }))
        << readText(history);
    EXPECT_EQ(app->endWith(SIGTERM), 0);

    // The menu reads the history the running program saved; the report reads the record too.
    std::string frozen =
        ZELVANE_FAKETIME_PRELOAD " FAKETIME=" + quoted("2026-11-07 13:30:00") + " ";
    auto menu = runProgram(ownJournal + environment() + frozen + quoted(program) + " --dump-menu");
    EXPECT_NE(menu.output.find("\n    [x] Automatic - 23:15 (from your last 5 nights)\n"),
              std::string::npos)
        << menu.output;
    auto report =
        runProgram(ownJournal + environment() + frozen + quoted(program) + " --print-schedule");
    EXPECT_NE(report.output.find("\nBedtime: 23:15 (learned from 5 nights), "), std::string::npos)
        << report.output;
}
