// The RandR driver and the program on a private Xorg with the dummy driver.
#include "Hardware.hpp"
#include "Platform/Linux/X11Displays.hpp"
#include "Program.hpp"
#include "TempDir.hpp"
#include "XorgServer.hpp"

#include <cmath>
#include <functional>
#include <gtest/gtest.h>
#include <set>

using namespace zelvane;
using namespace zelvane::testing;

namespace {

// Drives the RandR gamma driver against a real Xorg server and checks its ramps in two ways: read
// back through the driver, and as text from the program's own --gamma listing run in a second
// process. The driver learns of output changes only as its events are handled, so tests that plug
// or unplug an output wait before relying on the new list. Gamma takes the ramps present when it
// is built as the base for its tints, so ramps are loaded first, then Gamma is built, applied and
// restored. The tests without the fixture check hashing, UUIDs, EDID parsing and a missing server.
const std::string program = ZELVANE_BINARY;

// GoogleTest builds a new fixture for each TEST_F, so no ramps, outputs or remembered bases pass
// from one test to the next.
class X11Test : public ::testing::Test {
  protected:
    XorgServer server;
    TempDir data; // XDG_DATA_HOME: the storage directory is data/Zelvane
    void SetUp() override { ZELVANE_REQUIRE_XORG(server); }
    // Being another process, the listing shows what the server holds, not what a test's driver
    // object believes. The Wayland and session variables are removed so that the desktop running
    // the tests cannot steer it away from this server.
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
        // The count is the driver's own view: without handling events here it would stay the same
        // until the deadline, whatever the server had done.
        displays.handleEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Scales a copy, so the caller can still compare against the untouched base. Each entry of a
// channel gets the same factor, which keeps the curve's shape: a linear ramp times 0.6 ends at
// 0.6.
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
    EXPECT_EQ(Gamma::uuid(displays, first), "display-" + std::to_string(first));
    EXPECT_FALSE(displays.isBuiltin(first));
    std::uint32_t size = displays.gammaCapacity(first);
    // Two entries are the least that let size - 1 be a divisor below.
    ASSERT_GE(size, 2u);

    // The server's initial ramps stop just short of full scale: with 256 entries the last is 255
    // << 8, or 65280 / 65535, about 0.996, and the exact check for 1.0 would fail.
    displays.restoreDefaults();
    auto linear = displays.readTables(first, size);
    ASSERT_TRUE(linear);
    ASSERT_EQ(linear->r.size(), size);
    EXPECT_EQ(linear->r.front(), 0.0f);
    EXPECT_EQ(linear->r.back(), 1.0f);
    // With 256 entries the middle one is 128 / 255, about 0.502 rather than 0.5. The server keeps
    // 16-bit values, in steps of about 0.000015, so 1e-4 leaves room for rounding.
    EXPECT_NEAR(linear->g[size / 2], float(size / 2) / float(size - 1), 1e-4);

    displays.writeTables(first, warmed(*linear, 1.0f, 0.6f, 0.3f));
    auto back = displays.readTables(first, size);
    ASSERT_TRUE(back);
    EXPECT_NEAR(back->g.back(), 0.6, 1e-4);
    EXPECT_NEAR(back->b.back(), 0.3, 1e-4);
    EXPECT_NEAR(back->b[size / 2], 0.3 * float(size / 2) / float(size - 1), 1e-4);
    EXPECT_EQ(gammaListing(), "Screens: X11 RandR gamma\nDUMMY0 r 1.000 g 0.600 b 0.300\n");

    displays.restoreDefaults();
    EXPECT_EQ(displays.readTables(first, size), linear);
    EXPECT_EQ(gammaListing(), "Screens: X11 RandR gamma\nDUMMY0 r 1.000 g 1.000 b 1.000\n");
}

TEST_F(X11Test, AHotPluggedOutputAppearsWithItsOwnTable) {
    X11Displays displays(server.display().c_str());
    std::set<DisplayID> reported;
    // Registered before the plug so that no report is missed. The set absorbs repeats, and the
    // display that was already there is expected in it too.
    displays.onReconfiguration([&](DisplayID display) { reported.insert(display); });
    ASSERT_TRUE(server.plugSecondOutput());
    ASSERT_TRUE(waitForDisplays(displays, 2));
    auto online = displays.onlineDisplays();
    EXPECT_EQ(reported, std::set<DisplayID>(online.begin(), online.end())); // each display
    EXPECT_EQ(displays.name(online[1]), "DUMMY1");

    for (DisplayID display : online) // full-scale ramps as the bases
        displays.writeTables(display, Gamma::linear(displays.gammaCapacity(display)));
    Gamma gamma(displays);
    // The per-display factor multiplies every channel: 0.8 on the second output turns 1, 0.5 and
    // 0.25 into 0.8, 0.4 and 0.2.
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
    // No events are handled between this and the read below; waiting here would remove the stale
    // output that the test needs.
    ASSERT_TRUE(server.xrandr("--output DUMMY1 --off"));
    // Not yet told of the change: the driver still has the old output and its CRTC, which
    // may refuse or may still answer with a whole table.
    auto tables = displays.readTables(online[1], size);
    EXPECT_TRUE(!tables || (tables->r.size() == size && tables->b.size() == size));
    // Nothing is asserted about the write itself. Xlib's default error handler ends the process on
    // a protocol error, so reaching the next line is the check.
    displays.writeTables(online[1], GammaTables{{0, 1}, {0, 1}, {0, 1}});
    ASSERT_TRUE(waitForDisplays(displays, 1));
    // Told now: the output is gone for reads, and the connection still serves the other one.
    EXPECT_FALSE(displays.readTables(online[1], size));
    EXPECT_EQ(displays.onlineDisplays(), std::vector<DisplayID>{online[0]});
    EXPECT_TRUE(displays.readTables(online[0], displays.gammaCapacity(online[0])));
}

TEST(NameBasedUUID, KnownAnswers) {
    // RFC 4122's DNS namespace, 6ba7b810-9dad-11d1-80b4-00c04fd430c8.
    const std::array<unsigned char, 16> dns = {0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1,
                                               0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
    EXPECT_EQ(nameBasedUUID(dns, "www.example.com"), "2ED6657D-E927-568B-95E1-2665A8AEA6A2");
    EXPECT_EQ(nameBasedUUID(""), "E338B362-78E0-58AB-941D-55227D13E099");
}

TEST(SHA1, StandardVectors) {
    auto hex = [](const std::array<unsigned char, 20>& digest) {
        std::string text;
        char pair[3];
        for (unsigned char byte : digest) {
            // Two digits per byte keep leading zeros: the 64-byte case's digest begins with a zero
            // byte, which must print as 00.
            std::snprintf(pair, sizeof pair, "%02x", byte);
            text += pair;
        }
        return text;
    };
    // Padding adds a marker byte and an eight-byte length: 55 + 9 = 64 fills one block exactly,
    // while 56 + 9 = 65 spills over.
    struct Case {
        std::string message, digest;
    } cases[] = {
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        // Around the padding's edges: 55 bytes fit one block, 56 need a second.
        {std::string(55, 'a'), "c1c8bbdc22796e28c0e15163d20899b65621d65a"},
        {std::string(56, 'a'), "c2db330f6083854c99d4b5bfb6e8f29f201be699"},
        {std::string(64, 'a'), "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(hex(sha1(c.message)), c.digest) << c.message.size() << " bytes";
}

TEST(X11WithoutServer, NoDisplaysAndNoError) {
    ::testing::internal::CaptureStderr();
    X11Displays displays(":9999");
    EXPECT_FALSE(displays.connected());
    EXPECT_TRUE(displays.onlineDisplays().empty());
    displays.restoreDefaults();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(EDID, IdentityAndMonitorNameMakeAStableUUID) {
    std::vector<unsigned char> edid(128, 0);
    const unsigned char header[] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
    std::copy(std::begin(header), std::end(header), edid.begin());
    // Three five-bit letters, high byte first, with A as 1: 0x10AC holds 4, 5 and 12. The product
    // and serial below are low byte first.
    edid[8] = 0x10, edid[9] = 0xAC;   // DEL
    edid[10] = 0x34, edid[11] = 0x12; // product 0x1234
    edid[12] = 0x78, edid[13] = 0x56, edid[14] = 0x34, edid[15] = 0x12;
    const char name[] = "DELL U2720Q\n ";
    // A display descriptor starts at byte 72; its tag at offset 3 marks a monitor name, with 13
    // bytes of text from offset 5. The newline ends the name, so it and the padding space are
    // dropped.
    edid[72 + 3] = 0xFC;
    std::copy(name, name + 13, edid.begin() + 72 + 5);
    auto identity = parseEDID(edid);
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->key, "DEL-1234-12345678");
    EXPECT_EQ(identity->monitorName, "DELL U2720Q");
    // The same monitor has the same UUID on any port (values from Python's uuid.uuid5 in the
    // program's namespace 6b2f1e3a-5c47-4d1a-9e21-0f6c738d5204).
    EXPECT_EQ(nameBasedUUID(identity->key), "8CD4F184-8231-5E21-AB91-A11E7336861E");
    EXPECT_EQ(nameBasedUUID("DEL-1234-12345679"), "FCDF7004-5674-5B6A-824B-115238FE8FCB");
    edid[0] = 1;
    EXPECT_FALSE(parseEDID(edid));
    EXPECT_FALSE(parseEDID({}));
}

TEST_F(X11Test, TheRampsFoundAtStartAreTheBaseAndComeBackAtRestore) {
    X11Displays displays(server.display().c_str());
    DisplayID first = displays.onlineDisplays().at(0);
    std::uint32_t size = displays.gammaCapacity(first);
    ASSERT_GE(size, 2u);
    const GammaTables linear = Gamma::linear(size);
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
            EXPECT_NEAR(found->g[size / 2], std::pow(0.5, 1 / 0.8), 0.01) << start.what;
        }
        // Built after the load and without a storage directory, so the base can come only from the
        // ramps on the screen.
        Gamma gamma(displays);
        const GammaTables& base = gamma.bases().at(first);
        // All-zero ramps cannot serve as a base: any factor times zero is zero, and the screen
        // would stay black. The linear ramp stands in, and restore brings that back instead of the
        // zeros.
        EXPECT_EQ(base, start.calibrated ? *found : linear) << start.what;

        gamma.apply({1, 0.5, 0.25}, [](DisplayID) { return 1.0; });
        auto tinted = displays.readTables(first, size);
        ASSERT_TRUE(tinted);
        EXPECT_NEAR(tinted->b[size / 2], base.b[size / 2] * 0.25, 1e-4) << start.what;
        gamma.restore();
        auto back = displays.readTables(first, size);
        ASSERT_TRUE(back);
        for (std::uint32_t i = 0; i < size; ++i)
            ASSERT_NEAR(back->g[i], base.g[i], 1e-4) << start.what << " at " << i;
    }
}

TEST_F(X11Test, TheListingNamesAnotherProgramTintingOverTheBase) {
    X11Displays displays(server.display().c_str());
    DisplayID first = displays.onlineDisplays().at(0);
    {
        // With a storage directory the bases and the written tables are remembered on disk, where
        // the listing's process finds them through XDG_DATA_HOME.
        Gamma gamma(displays, data / "Zelvane");
        gamma.apply({1, 0.6, 0.3}, [](DisplayID) { return 1.0; });
    }
    const std::string notice = "Another program is also tinting the screens\n";
    EXPECT_EQ(gammaListing().find(notice), std::string::npos); // our own tables
    // The remembered bases are keyed by output name, while a live Gamma keys its own by DisplayID.
    GammaTables base = RampMemory(data / "Zelvane").bases.at("DUMMY0");
    for (float& v : base.g)
        v *= 0.8f;
    displays.writeTables(first, base); // another night light over the same base
    EXPECT_NE(gammaListing().find(notice), std::string::npos) << gammaListing();
    // A gamma curve leaves the top at 1.0 and lowers the middle to about 0.46, so no single factor
    // per channel over the base produces it, unlike the constant 0.8 above.
    server.xrandr("--output DUMMY0 --gamma 0.9:0.9:0.9"); // a calibration, not a tint
    EXPECT_EQ(gammaListing().find(notice), std::string::npos);
}
