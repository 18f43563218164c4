// The whole program in a Wayland session served by the compositor stand-in: only
// WAYLAND_DISPLAY is set, and Qt runs on its offscreen platform.
#include "DBusDaemon.hpp"
#include "Look.hpp"
#include "PrivateNetwork.hpp"
#include "Program.hpp"
#include "RampLooks.hpp"
#include "TempDir.hpp"
#include "WaylandGamma.hpp"
#include "WaylandStandIn.hpp"
#include "WholeProgram.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <regex>

using namespace zelvane;
using namespace zelvane::testing;

namespace {

const std::string program = ZELVANE_BINARY;

// The medium warmth's night look, as the issue of the look states it: red 0.75, green
// 0.3889 and blue 0 of full scale.
const RGB night{0.75, 0.3889, 0};

class WaylandApplicationTest : public ::testing::Test {
  protected:
    WaylandStandIn compositor;
    TempDir temp;

    void SetUp() override {
        ZELVANE_REQUIRE_PRIVATE_NETWORK();
        compositor.addOutput("HDMI-A-1", 256);
        compositor.addOutput("DP-1", 1024);
    }

    std::string environment(const std::string& socket, const std::string& faketime,
                            const std::string& platform = "offscreen") const {
        return "env -u DISPLAY -u XDG_SESSION_TYPE WAYLAND_DISPLAY=" + quoted(socket) +
               " QT_QPA_PLATFORM=" + quoted(platform) + " TZ=Europe/Madrid " +
               ownDirectories(temp) + fakeClock(faketime);
    }

    // The program started at a Madrid night instant, its clock running on from there.
    std::unique_ptr<ChildProcess> launch(const std::string& platform = "offscreen") {
        return std::make_unique<ChildProcess>(
            environment(compositor.socket(), "@2026-10-17 23:45:00", platform) + quoted(program),
            (temp / "output.txt").string());
    }

    bool reaches(const std::string& output, RGB look) {
        return WaylandStandIn::waitFor([&] {
            auto tables = compositor.record(output).tables;
            return !tables.empty() && near(top(tables.back()), look);
        });
    }

    std::string word(const std::string& socket, const std::string& word) {
        return runProgram(environment(socket, "2026-10-17 23:45:00") + quoted(program) + " " +
                          word + " 2>/dev/null")
            .output;
    }
};

} // namespace

TEST_F(WaylandApplicationTest, WarmsEveryOutputFollowsAHotPlugAndLetsGoOnSigterm) {
    EXPECT_TRUE(near(Warmth(Warmth::medium).look(3).channels(), night));
    auto app = launch();
    EXPECT_TRUE(reaches("HDMI-A-1", night)) << readText(temp / "output.txt");
    EXPECT_TRUE(reaches("DP-1", night));
    // The running copy holds the outputs: the listing cannot take them and says so.
    EXPECT_EQ(word(compositor.socket(), "--gamma"), "Screens: wlroots gamma control on Wayland\n"
                                                    "HDMI-A-1 no gamma table\n"
                                                    "DP-1 no gamma table\n");

    compositor.addOutput("DP-2", 512);
    EXPECT_TRUE(reaches("DP-2", night));

    std::map<std::string, int> destroyed;
    for (const char* name : {"HDMI-A-1", "DP-1", "DP-2"})
        destroyed[name] = compositor.record(name).destroyRequests;
    EXPECT_EQ(app->endWith(SIGTERM), 0);
    // The stand-in handles the last requests on its own thread: read its records once it has
    // seen the client go.
    EXPECT_TRUE(WaylandStandIn::waitFor([&] { return compositor.clients() == 0; }));
    for (const char* name : {"HDMI-A-1", "DP-1", "DP-2"}) {
        auto record = compositor.record(name);
        EXPECT_FALSE(record.controlled) << name;
        // Let go by request at quit, not merely dropped with the connection.
        EXPECT_EQ(record.destroyRequests, destroyed[name] + 1) << name;
    }

    size_t seen = compositor.record("DP-2").tables.size();
    auto again = launch();
    ASSERT_TRUE(WaylandStandIn::waitFor([&] {
        auto tables = compositor.record("DP-2").tables;
        return tables.size() > seen && near(top(tables.back()), night);
    }));
    EXPECT_EQ(again->endWith(SIGHUP), 0);
    EXPECT_TRUE(WaylandStandIn::waitFor([&] { return compositor.clients() == 0; }));
    EXPECT_FALSE(compositor.record("DP-2").controlled);
    // At each quit; a start takes the outputs as they are, without letting go first.
    EXPECT_EQ(compositor.record("DP-2").destroyRequests, destroyed["DP-2"] + 2);
}

TEST_F(WaylandApplicationTest, WithoutAQtPlatformThatStartsItStillTints) {
    // As in a Wayland session without Qt's Wayland plugin: the platform asked for is missing.
    // The resident program uses no Qt platform at all (its windows are other processes).
    auto app = launch("nosuchplatform");
    EXPECT_TRUE(reaches("HDMI-A-1", night));
    EXPECT_TRUE(reaches("DP-1", night));
    EXPECT_EQ(app->endWith(SIGINT), 0);
    EXPECT_EQ(readText(temp / "output.txt"), "");
    EXPECT_FALSE(compositor.record("HDMI-A-1").controlled);
}

TEST_F(WaylandApplicationTest, GammaListsTheBackendAndEveryOutput) {
    EXPECT_EQ(word(compositor.socket(), "--gamma"), "Screens: wlroots gamma control on Wayland\n"
                                                    "HDMI-A-1 r 1.000 g 1.000 b 1.000\n"
                                                    "DP-1 r 1.000 g 1.000 b 1.000\n");
    // Listing takes nothing away: the outputs are free again.
    EXPECT_TRUE(WaylandStandIn::waitFor([&] {
        return !compositor.record("HDMI-A-1").controlled && !compositor.record("DP-1").controlled;
    }));

    WaylandStandIn bare(WaylandStandIn::Options{false});
    bare.addOutput("HDMI-A-1");
    const std::string why =
        "No screen can be tinted: this Wayland compositor does not offer gamma control\n";
    EXPECT_EQ(word(bare.socket(), "--gamma"), why);
    // An X display inside a Wayland session is Xwayland: never a way to the screens.
    EXPECT_EQ(runProgram(environment(bare.socket(), "2026-10-17 23:45:00") + "DISPLAY=:9876 " +
                         quoted(program) + " --gamma 2>/dev/null")
                  .output,
              why);
}

TEST_F(WaylandApplicationTest, TheMenuNeverClaimsALookThatMissesAScreen) {
    auto status = [&](const std::string& socket) {
        std::string dump = word(socket, "--dump-menu");
        return dump.substr(0, dump.find('\n'));
    };
    EXPECT_EQ(status(compositor.socket()), "Night - 1900K, 75% brightness  (grey)");
    {
        WaylandGamma other(compositor.socket().c_str()); // another client holds both outputs
        ASSERT_TRUE(other.connected());
        EXPECT_EQ(status(compositor.socket()), "Screens can't be tinted on this desktop  (grey)");
    }
    ASSERT_TRUE(WaylandStandIn::waitFor([&] { return compositor.clients() == 0; }));
    compositor.refuseControls("DP-1");
    EXPECT_EQ(status(compositor.socket()), "Night - 1900K, 75% brightness (not on DP-1)  (grey)");

    WaylandStandIn bare(WaylandStandIn::Options{false});
    bare.addOutput("HDMI-A-1");
    EXPECT_EQ(status(bare.socket()), "Screens can't be tinted on this desktop  (grey)");
}

TEST_F(WaylandApplicationTest, TheDesktopTurnsDarkAfterSunsetOnlyInAGraphicalSession) {
    // A gsettings of the test's own, first on PATH, that records what it is asked; the
    // desktop reads as light. No session bus, so no portal answers instead.
    auto tools = temp / "tools";
    std::filesystem::create_directories(tools);
    auto asked = temp / "gsettings-asked";
    writeText(tools / "gsettings", "#!/bin/sh\necho \"$*\" >>" + quoted(asked.string()) +
                                       "\n[ \"$1\" = get ] && echo \"'default'\"\nexit 0\n");
    std::filesystem::permissions(tools / "gsettings", std::filesystem::perms::owner_all);
    const std::string darkOn = "set org.gnome.desktop.interface color-scheme prefer-dark";
    struct Case {
        std::string socket;
        bool switched;
    } cases[] = {{compositor.socket(), true}, {"", false}};
    for (const Case& c : cases) {
        std::filesystem::remove(asked);
        std::filesystem::remove_all(temp / "data");
        // 21:40 in Madrid (its place from the zone table): two hours after sunset.
        auto app = std::make_unique<ChildProcess>(
            environment(c.socket, "@2026-10-17 21:40:00") + "PATH=" + quoted(tools.string()) +
                ":\"$PATH\" DBUS_SESSION_BUS_ADDRESS=" +
                quoted("unix:path=" + (temp / "no-bus").string()) + " " + quoted(program),
            (temp / "output.txt").string());
        // The first tick comes before the server listens; the desktop's answers come later.
        std::string answer = bridgeState();
        std::smatch level;
        ASSERT_TRUE(std::regex_search(answer, level, std::regex(R"("level":([0-9.]+))")))
            << c.socket << ": " << answer << readText(temp / "output.txt");
        EXPECT_GT(std::stod(level[1]), 1.0) << c.socket; // past the evening's dark-mode level
        if (c.switched) { // the switch runs on a worker: waited for, with a generous ceiling
            EXPECT_TRUE(WaylandStandIn::waitFor([&] {
                return readText(asked).find(darkOn) != std::string::npos;
            })) << readText(asked);
        }
        EXPECT_EQ(app->endWith(SIGTERM), 0) << c.socket << readText(temp / "output.txt");
        std::string record = readText(asked);
        EXPECT_EQ(record.find(darkOn) != std::string::npos, c.switched)
            << c.socket << ": " << record;
        if (!c.switched) {
            EXPECT_EQ(record.find("set "), std::string::npos) << record;
        }
    }
}

// A guardian only where a kill could leave something behind: not for a wlroots compositor,
// which takes our ramps back itself, nor without a display and a session bus; but wherever a
// session bus may bring a desktop's night light, whose settings a kill would leave.
TEST_F(WaylandApplicationTest, AGuardianRunsOnlyWhereAKillCouldLeaveTheScreensTinted) {
    DBusDaemon bus(std::string(ZELVANE_DBUS_DIR) + "/bus.conf");
    ASSERT_FALSE(bus.address().empty());
    WaylandStandIn bare(WaylandStandIn::Options{false});
    bare.addOutput("HDMI-A-1");
    const std::string onBus = " DBUS_SESSION_BUS_ADDRESS=" + quoted(bus.address());
    const struct {
        const char* session;
        std::string environment;
        bool guardian;
    } cases[] = {
        {"wlroots, a session bus", "WAYLAND_DISPLAY=" + quoted(compositor.socket()) + onBus, false},
        {"no display, no session bus", "", false},
        {"no display, a session bus", onBus, true},
        {"a compositor without gamma control, a session bus",
         "WAYLAND_DISPLAY=" + quoted(bare.socket()) + onBus, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.session);
        ChildProcess app("env -u DISPLAY -u XDG_SESSION_TYPE -u WAYLAND_DISPLAY "
                         "-u DBUS_SESSION_BUS_ADDRESS QT_QPA_PLATFORM=offscreen TZ=Europe/Madrid " +
                             ownDirectories(temp) + c.environment + " " + quoted(program),
                         (temp / "output.txt").string());
        ASSERT_FALSE(bridgeState().empty()) << readText(temp / "output.txt");
        EXPECT_EQ(guardianOf(app.pid()).has_value(), c.guardian);
        EXPECT_EQ(app.endWith(SIGTERM), 0) << readText(temp / "output.txt");
    }
}
