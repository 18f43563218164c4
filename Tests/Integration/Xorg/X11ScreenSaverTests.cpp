// The X server's screen saver as a source of the display-event record, on a private Xorg.
#include "DisplayEvents.hpp"
#include "Program.hpp"
#include "TempDir.hpp"
#include "TestTime.hpp"
#include "VirtualRunLoop.hpp"
#include "X11ScreenSaver.hpp"
#include "XorgServer.hpp"

#include <chrono>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>

using namespace zelvane;
using namespace zelvane::testing;

namespace {

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        result.push_back(line);
    return result;
}

} // namespace

TEST(X11ScreenSaverTest, TheSaverComingOnAndGoingOffIsRecorded) {
    XorgServer server;
    ZELVANE_REQUIRE_XORG(server);
    Calendar madrid = zone("Europe/Madrid");
    TempDir temp;
    auto file = temp / DisplayEventLog::fileName;
    VirtualRunLoop loop(local(madrid, "2026-10-24 23:40"));
    X11ScreenSaver saver(loop, server.display());
    DisplayEventRecorder recorder(loop, file, [madrid] { return madrid; });
    recorder.listen(saver);
    ASSERT_GE(saver.descriptor(), 0);

    // The connection's events reach the source as the run loop sees its descriptor readable.
    auto waitForLines = [&](size_t count) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (lines(readText(file)).size() < count && std::chrono::steady_clock::now() < end) {
            loop.signalReadable(saver.descriptor());
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return lines(readText(file)).size() == count;
    };
    auto xset = [&](const char* words) {
        return runProgram("DISPLAY=" + server.display() + " xset " + words).status;
    };
    ASSERT_EQ(xset("s activate"), 0);
    ASSERT_TRUE(waitForLines(1));
    loop.advanceTo(local(madrid, "2026-10-25 07:05")); // an hour of the night repeats
    ASSERT_EQ(xset("s reset"), 0);
    ASSERT_TRUE(waitForLines(2));
    EXPECT_EQ(lines(readText(file)),
              (std::vector<std::string>{"2026-10-24 23:40:00 +0200 Display is turned off",
                                        "2026-10-25 07:05:00 +0100 Display is turned on"}));
    // The dummy driver has no DPMS: the power state is unknown, so polling writes nothing.
    EXPECT_FALSE(saver.displayPowerOn());

    // A notification that the power query's round trip pulled into Xlib's queue (the
    // descriptor no longer shows it) is still handled.
    loop.advanceTo(local(madrid, "2026-10-25 23:30"));
    ASSERT_EQ(xset("s activate"), 0); // processed by the server once xset has gone
    EXPECT_FALSE(saver.displayPowerOn());
    loop.advance(0);
    EXPECT_EQ(lines(readText(file)).back(), "2026-10-25 23:30:00 +0100 Display is turned off");
}

TEST(X11ScreenSaverTest, AConnectionToAServerThatWentAwayIsNoLongerWatched) {
    XorgServer server;
    ZELVANE_REQUIRE_XORG(server);
    VirtualRunLoop loop(utc("2026-10-24 23:40"));
    X11ScreenSaver saver(loop, server.display());
    saver.observe([](DisplaySource, bool) {});
    int descriptor = saver.descriptor();
    ASSERT_GE(descriptor, 0);
    ASSERT_TRUE(loop.watching(descriptor));
    server.stop();
    // The hang-up makes the descriptor readable, and it stays so: one look is enough.
    loop.signalReadable(descriptor);
    EXPECT_FALSE(loop.watching(descriptor));
}

TEST(X11ScreenSaverTest, WithoutAnXServerItStaysSilent) {
    VirtualRunLoop loop(utc("2026-10-24 12:00"));
    X11ScreenSaver saver(loop, ":9999");
    saver.observe([](DisplaySource, bool) { ADD_FAILURE() << "no server, no events"; });
    EXPECT_EQ(saver.descriptor(), -1);
    EXPECT_FALSE(saver.displayPowerOn());
}
