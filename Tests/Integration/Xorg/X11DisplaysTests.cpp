// The RandR driver and the program on a private Xorg with the dummy driver.
#include "Gamma.hpp"
#include "Program.hpp"
#include "TempDir.hpp"
#include "X11Displays.hpp"
#include "XorgServer.hpp"

#include <cmath>
#include <functional>
#include <gtest/gtest.h>
#include <set>

using namespace zelvane;
using namespace zelvane::testing;

namespace {

// The path of the built program is fixed at compile time, so the tests run that binary and not one
// found on the search path.
const std::string program = ZELVANE_BINARY;

// Each test gets a new fixture, and with it a server and a data directory of its own, so neither
// ramps nor stored bases carry over.
class X11Test : public ::testing::Test {
  protected:
    XorgServer server;
    TempDir data; // XDG_DATA_HOME: the storage directory is data/Zelvane
    void SetUp() override { ZELVANE_REQUIRE_XORG(server); }
    // Runs the program as a separate process, which knows just what the server and the data
    // directory tell it. The two Wayland variables are removed because the program would otherwise
    // judge the session of the desktop running the tests, where Wayland comes before X11.
    std::string gammaListing() {
        return runProgram("env -u WAYLAND_DISPLAY -u XDG_SESSION_TYPE DISPLAY=" + server.display() +
                          " XDG_DATA_HOME=" + quoted(data.path()) + " " + quoted(program) +
                          " --gamma")
            .output;
    }
};

// Reads the server's notifications until the driver lists that many displays (or half a
// minute has passed); true when it does.
bool waitForDisplays(X11Displays& displays, size_t count) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (displays.onlineDisplays().size() != count) {
        if (std::chrono::steady_clock::now() > end) return false;
        // There is no run loop in these tests, so the driver learns of a change when it is told to
        // read its events. Without this call the list would stay as it was.
        displays.handleEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Scales each channel of a copy by a constant, which is the shape of a tint: the curve stays the
// same and its top drops to the factor.
GammaTables warmed(const GammaTables& base, float r, float g, float b) {
    GammaTables tables = base;
    for (auto& v : tables.r)
        v *= r;
    for (auto& v : tables.g)
        v *= g;
    for (auto& v : tables.b)
        v *= b;
    return tables;
}

} // namespace

TEST_F(X11Test, ListsReadsWritesAndRestoresTheRamps) {
    X11Displays displays(server.display().c_str());
    ASSERT_TRUE(displays.connected());
    auto online = displays.onlineDisplays();
    ASSERT_EQ(online.size(), 1u);
    DisplayID first = online[0];
    EXPECT_EQ(displays.name(first), "DUMMY0");
    EXPECT_FALSE(displays.uuid(first)); // the dummy outputs have no EDID
    // Without an EDID there is no identity to use, so Gamma falls back on one made from the
    // display's number.
    EXPECT_EQ(Gamma::uuid(displays, first), "display-" + std::to_string(first));
    EXPECT_FALSE(displays.isBuiltin(first));
    std::uint32_t size = displays.gammaCapacity(first);
    // The checks below divide by size - 1 and expect the first and last entries to differ, so at
    // least two entries are needed.
    ASSERT_GE(size, 2u);

    // Starts from the driver's own default ramps, whatever the server came up with.
    displays.restoreDefaults();
    auto linear = displays.readTables(first, size);
    ASSERT_TRUE(linear);
    ASSERT_EQ(linear->r.size(), size);
    EXPECT_EQ(linear->r.front(), 0.0f);
    EXPECT_EQ(linear->r.back(), 1.0f);
    EXPECT_NEAR(linear->g[size / 2], float(size / 2) / float(size - 1), 1e-4);

    displays.writeTables(first, warmed(*linear, 1.0f, 0.6f, 0.3f));
    auto back = displays.readTables(first, size);
    ASSERT_TRUE(back);
    EXPECT_NEAR(back->g.back(), 0.6, 1e-4);
    EXPECT_NEAR(back->b.back(), 0.3, 1e-4);
    // With 256 entries, for example, this is 0.3 × 128 / 255 = 0.1506.
    EXPECT_NEAR(back->b[size / 2], 0.3 * float(size / 2) / float(size - 1), 1e-4);
    EXPECT_EQ(gammaListing(), "Screens: X11 RandR gamma\nDUMMY0 r 1.000 g 0.600 b 0.300\n");

    displays.restoreDefaults();
    // The whole table is compared exactly, because the same stored ramp must read back as the same
    // values.
    EXPECT_EQ(displays.readTables(first, size), linear);
    EXPECT_EQ(gammaListing(), "Screens: X11 RandR gamma\nDUMMY0 r 1.000 g 1.000 b 1.000\n");
}

TEST_F(X11Test, AHotPluggedOutputAppearsWithItsOwnTable) {
    X11Displays displays(server.display().c_str());
    // A set, because one change may report the same display several times.
    std::set<DisplayID> reported;
    displays.onReconfiguration([&](DisplayID display) { reported.insert(display); });
    ASSERT_TRUE(server.plugSecondOutput());
    ASSERT_TRUE(waitForDisplays(displays, 2));
    auto online = displays.onlineDisplays();
    EXPECT_EQ(reported, std::set<DisplayID>(online.begin(), online.end())); // each display
    EXPECT_EQ(displays.name(online[1]), "DUMMY1");

    for (DisplayID display : online) // full-scale ramps as the bases
        displays.writeTables(display, GammaTables::linear(displays.gammaCapacity(display)));
    // The bases are read when Gamma is constructed, so the linear ramps must be written before
    // this line.
    Gamma gamma(displays);
    // The brightness is asked for per display. DUMMY1 gets 0.8 × {1, 0.5, 0.25} = {0.8, 0.4, 0.2},
    // and DUMMY0 gets the plain factors.
    gamma.apply({1, 0.5, 0.25}, [&](DisplayID d) { return d == online[1] ? 0.8 : 1.0; });
    EXPECT_EQ(gammaListing(), "Screens: X11 RandR gamma\nDUMMY0 r 1.000 g 0.500 b 0.250\nDUMMY1 r "
                              "0.800 g 0.400 b 0.200\n");
}

TEST_F(X11Test, ACrtcThatWentAwayIsAFailedReadNotACrash) {
    X11Displays displays(server.display().c_str());
    ASSERT_TRUE(server.plugSecondOutput());
    ASSERT_TRUE(waitForDisplays(displays, 2));
    auto online = displays.onlineDisplays();
    std::uint32_t size = displays.gammaCapacity(online[1]);
    // Another client switches the output off, and the driver's events are left unread until
    // waitForDisplays() below. That keeps its view out of date for the next two calls.
    ASSERT_TRUE(server.xrandr("--output DUMMY1 --off"));
    // Not yet told of the change: the driver still has the old output and its CRTC, which
    // may refuse or may still answer with a whole table.
    auto tables = displays.readTables(online[1], size);
    EXPECT_TRUE(!tables || (tables->r.size() == size && tables->b.size() == size));
    // Both the target and the two-entry size may be wrong for the server by now. The test goes on
    // to show that the connection survives the write.
    displays.writeTables(online[1], GammaTables{{0, 1}, {0, 1}, {0, 1}});
    ASSERT_TRUE(waitForDisplays(displays, 1));
    // Told now: the output is gone for reads, and the connection still serves the other one.
    EXPECT_FALSE(displays.readTables(online[1], size));
    EXPECT_EQ(displays.onlineDisplays(), std::vector<DisplayID>{online[0]});
    EXPECT_TRUE(displays.readTables(online[0], displays.gammaCapacity(online[0])));
}

TEST(X11WithoutServer, NoDisplaysAndNoError) {
    ::testing::internal::CaptureStderr();
    X11Displays displays(":9999");
    EXPECT_FALSE(displays.connected());
    EXPECT_TRUE(displays.onlineDisplays().empty());
    // Restoring without a connection must do nothing and print nothing, which the captured output
    // confirms.
    displays.restoreDefaults();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(X11Test, TheRampsFoundAtStartAreTheBaseAndComeBackAtRestore) {
    X11Displays displays(server.display().c_str());
    DisplayID first = displays.onlineDisplays().at(0);
    std::uint32_t size = displays.gammaCapacity(first);
    ASSERT_GE(size, 2u);
    const GammaTables linear = GammaTables::linear(size);
    // Ramps of zeros would make a black screen and leave nothing to scale, so they are expected to
    // be replaced by the linear ramp as the base.
    GammaTables zeros{std::vector<float>(size, 0), std::vector<float>(size, 0),
                      std::vector<float>(size, 0)};
    const struct {
        const char* what;
        std::function<void()> load;
        bool calibrated; // else the base is the linear ramp
    } starts[] = {
        {"linear ramps", [&] { displays.writeTables(first, linear); }, false},
        {"a calibration curve", [&] { server.xrandr("--output DUMMY0 --gamma 0.8:0.8:0.8"); },
         true},
        {"all-zero ramps", [&] { displays.writeTables(first, zeros); }, false},
    };
    for (const auto& start : starts) {
        start.load();
        auto found = displays.readTables(first, size);
        ASSERT_TRUE(found) << start.what;
        if (start.calibrated) { // xrandr's curve for 0.8: the midpoint at about 0.42, not 0.5
            // 0.5 to the power 1.25 is 0.420. The check makes sure that xrandr's curve was really
            // loaded before it is expected as the base.
            EXPECT_NEAR(found->g[size / 2], std::pow(0.5, 1 / 0.8), 0.01) << start.what;
        }
        // A new Gamma for each start reads the ramps just loaded. It gets no storage directory, so
        // no base is remembered from the round before.
        Gamma gamma(displays);
        const GammaTables& base = gamma.bases().at(first);
        EXPECT_EQ(base, start.calibrated ? *found : linear) << start.what;

        gamma.apply({1, 0.5, 0.25}, [](DisplayID) { return 1.0; });
        auto tinted = displays.readTables(first, size);
        ASSERT_TRUE(tinted);
        // The tint multiplies the base and does not replace it: at the middle a linear base gives
        // about 0.5 × 0.25 = 0.125, and the calibrated one about 0.42 × 0.25 = 0.105.
        EXPECT_NEAR(tinted->b[size / 2], base.b[size / 2] * 0.25, 1e-4) << start.what;
        gamma.restore();
        auto back = displays.readTables(first, size);
        ASSERT_TRUE(back);
        // A fatal check stops at the first wrong entry instead of reporting the whole ramp.
        for (std::uint32_t i = 0; i < size; ++i)
            ASSERT_NEAR(back->g[i], base.g[i], 1e-4) << start.what << " at " << i;
    }
}

TEST_F(X11Test, TheListingNamesAnotherProgramTintingOverTheBase) {
    X11Displays displays(server.display().c_str());
    DisplayID first = displays.onlineDisplays().at(0);
    {
        // This directory is the one that the listing finds through XDG_DATA_HOME, so the separate
        // process can compare the server's ramps with the base stored here.
        Gamma gamma(displays, data / "Zelvane");
        gamma.apply({1, 0.6, 0.3}, [](DisplayID) { return 1.0; });
    }
    const std::string notice = "Another program is also tinting the screens\n";
    EXPECT_EQ(gammaListing().find(notice), std::string::npos); // our own tables
    // Reads the stored base back from the directory, keyed by the output's name.
    GammaTables base = RampMemory(data / "Zelvane").bases.at("DUMMY0");
    // Scaling green alone gives the base times {1, 0.8, 1}, a constant factor per channel that
    // differs from the look written above.
    for (float& v : base.g)
        v *= 0.8f;
    displays.writeTables(first, base); // another night light over the same base
    EXPECT_NE(gammaListing().find(notice), std::string::npos) << gammaListing();
    // A gamma of 0.9 bends the curve and leaves its top at 1: the midpoint falls from 0.5 to about
    // 0.46. No constant factor over the base gives that shape, so it isn't taken for a tint.
    server.xrandr("--output DUMMY0 --gamma 0.9:0.9:0.9"); // a calibration, not a tint
    EXPECT_EQ(gammaListing().find(notice), std::string::npos);
}
