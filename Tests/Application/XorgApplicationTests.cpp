// The whole program, and the menu's command path, on a private Xorg with the dummy driver.
#include "Engine.hpp"
#include "EventLoop.hpp"
#include "EventLoopPump.hpp"
#include "Inert.hpp"
#include "MenuController.hpp"
#include "PrivateNetwork.hpp"
#include "Program.hpp"
#include "RampLooks.hpp"
#include "TempDir.hpp"
#include "TestTime.hpp"
#include "WholeProgram.hpp"
#include "X11Displays.hpp"
#include "XorgServer.hpp"

#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <sys/stat.h>

using namespace zelvane;
using namespace zelvane::testing;

namespace {

const std::string program = ZELVANE_BINARY;

// "NAME r R g G b B" per display, read with the program's own listing.
std::map<std::string, RGB> listing(const XorgServer& server) {
    auto result =
        runProgram("env -u WAYLAND_DISPLAY -u XDG_SESSION_TYPE DISPLAY=" + server.display() + " " +
                   quoted(program) + " --gamma");
    std::map<std::string, RGB> tops;
    std::istringstream lines(result.output);
    std::string name;
    RGB top;
    for (std::string line; std::getline(lines, line);) {
        char text[64];
        if (std::sscanf(line.c_str(), "%63s r %lf g %lf b %lf", text, &top.r, &top.g, &top.b) == 4)
            tops[text] = top;
    }
    return tops;
}

// Polls the listing until every named display shows the factors, or the time is up.
bool reaches(const XorgServer& server, const std::vector<std::string>& names, RGB expected,
             int timeoutMs, double tolerance = 0.004) {
    return waitFor(
        [&] {
            auto tops = listing(server);
            bool all = true;
            for (auto& name : names)
                all = all && tops.count(name) && near(tops[name], expected, tolerance);
            return all;
        },
        timeoutMs);
}

// The first output with a calibration loaded, as a colour profile loader leaves it, and a
// connection of the test's own to read its ramps.
struct CalibratedOutput {
    explicit CalibratedOutput(const XorgServer& server)
        : loaded(server.xrandr("--output DUMMY0 --gamma 0.8:0.8:0.8")),
          displays(server.display().c_str()), first(displays.onlineDisplays().at(0)),
          size(displays.gammaCapacity(first)), calibration(read()) {}
    std::optional<GammaTables> read() { return displays.readTables(first, size); }

    bool loaded;
    X11Displays displays;
    DisplayID first;
    std::uint32_t size;
    std::optional<GammaTables> calibration;
};

class XorgApplicationTest : public ::testing::Test {
  protected:
    XorgServer server;
    TempDir temp;
    void SetUp() override {
        ZELVANE_REQUIRE_PRIVATE_NETWORK();
        ZELVANE_REQUIRE_XORG(server);
    }

    // The program started at a Madrid evening instant, its clock running on from there;
    // `environment` goes before it ("NAME=value ").
    std::unique_ptr<ChildProcess> launchAt(const std::string& wall,
                                           const std::string& environment = "") {
        return std::make_unique<ChildProcess>(
            "env -u WAYLAND_DISPLAY -u XDG_SESSION_TYPE DISPLAY=" + server.display() +
                " TZ=Europe/Madrid " + ownDirectories(temp) + fakeClock("@" + wall) + environment +
                quoted(program),
            (temp / "output.txt").string());
    }
};

// Medium warmth at 21:40 in Madrid with bedtime 23:30: the pre-bed ramp at about 1.167.
const RGB eveningLook = Warmth(Warmth::medium).look(1 + 600 / 3600.0).channels();
// The program's clock runs on from 21:40: each tick half a minute later shows a look about
// 0.004 warmer, so on a slow run the evening is met within a few minutes' drift (the day
// look is 1.0 in every channel, far outside it).
constexpr double eveningDrift = 0.02;

} // namespace

TEST_F(XorgApplicationTest, WarmsEveryOutputFollowsAHotPlugAndRestoresOnEachSignal) {
    // The server's own ramps (its CRTCs start at i << 8, just short of full scale) are what
    // every output gets back.
    RGB found = listing(server).at("DUMMY0");
    auto app = launchAt("2026-10-17 21:40:00");
    EXPECT_TRUE(reaches(server, {"DUMMY0"}, eveningLook, 30000, eveningDrift))
        << readText(temp / "output.txt");
    ASSERT_TRUE(server.plugSecondOutput());
    EXPECT_TRUE(reaches(server, {"DUMMY0", "DUMMY1"}, eveningLook, 30000, eveningDrift));
    EXPECT_EQ(app->endWith(SIGTERM), 0) << readText(temp / "output.txt");
    EXPECT_TRUE(reaches(server, {"DUMMY0", "DUMMY1"}, found, 100));
    // What the quit wrote is stored, and the runtime directory keeps nothing of the run.
    X11Displays ramps(server.display().c_str());
    DisplayID first = ramps.onlineDisplays().at(0);
    auto shown = ramps.readTables(first, ramps.gammaCapacity(first));
    ASSERT_TRUE(shown);
    EXPECT_EQ(RampMemory(temp / "data" / "Zelvane").written["DUMMY0"],
              RampMemory::fingerprint(*shown));
    EXPECT_FALSE(std::filesystem::exists(temp / "zelvane" / RampMemory::writtenFile));

    for (int signal : {SIGINT, SIGHUP}) {
        auto again = launchAt("2026-10-17 21:40:00");
        ASSERT_TRUE(reaches(server, {"DUMMY0", "DUMMY1"}, eveningLook, 30000, eveningDrift))
            << signal;
        EXPECT_EQ(again->endWith(signal), 0) << signal;
        EXPECT_TRUE(reaches(server, {"DUMMY0", "DUMMY1"}, found, 100)) << signal;
    }
}

TEST_F(XorgApplicationTest, ALoadedCalibrationSurvivesTheNightAndTheQuit) {
    CalibratedOutput output(server);
    ASSERT_TRUE(output.loaded);
    auto& calibration = output.calibration;
    ASSERT_TRUE(calibration);
    auto app = launchAt("2026-10-17 21:40:00");
    ASSERT_TRUE(reaches(server, {"DUMMY0"}, eveningLook, 30000, eveningDrift))
        << readText(temp / "output.txt");
    auto tinted = output.read();
    ASSERT_TRUE(tinted);
    // The look is laid over the calibration, not over the linear ramp: the middle of the
    // ramp is scaled like its top.
    EXPECT_NEAR(tinted->g[output.size / 2] / calibration->g[output.size / 2],
                tinted->g.back() / calibration->g.back(), 2e-3);
    EXPECT_EQ(app->endWith(SIGTERM), 0) << readText(temp / "output.txt");
    EXPECT_EQ(output.read(), calibration);
}

TEST_F(XorgApplicationTest, ADesktopSlowToAnswerHoldsUpNeitherTheLookNorTheDarkMode) {
    // A gsettings that notes what it is asked and answers only once the test lets it.
    std::filesystem::create_directories(temp / "bin");
    writeText(
        temp / "bin/gsettings",
        "#!/bin/sh\n"
        "here=$(dirname \"$0\")\n"
        "echo \"$*\" >> \"$here/calls\"\n"
        "i=0\n"
        "while [ ! -f \"$here/answer\" ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i + 1)); done\n"
        "[ \"$1\" = get ] && echo \"'default'\"\n"
        "exit 0\n");
    ::chmod((temp / "bin/gsettings").c_str(), 0755);
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    auto app = launchAt("2026-10-17 21:40:00",
                        "PATH=" + quoted((temp / "bin").string() + ":" + path) + " ");
    // The evening look reaches the screens while the desktop is still asked whether it is dark.
    ASSERT_TRUE(reaches(server, {"DUMMY0"}, eveningLook, 30000, eveningDrift))
        << readText(temp / "output.txt");
    EXPECT_EQ(readText(temp / "bin/calls"), "get org.gnome.desktop.interface color-scheme\n");
    writeText(temp / "bin/answer", "");
    auto settings = temp / "data/Zelvane/settings.json";
    auto owed = [&] {
        return readText(settings).find("\"weTurnedDarkOn\": true") != std::string::npos;
    };
    EXPECT_TRUE(waitFor(owed, 30000)) << readText(settings);
    EXPECT_EQ(readText(temp / "bin/calls"),
              "get org.gnome.desktop.interface color-scheme\n"
              "set org.gnome.desktop.interface color-scheme prefer-dark\n");
    app->signal(SIGTERM);
    EXPECT_EQ(app->wait(30000), 0) << readText(temp / "output.txt");
}

TEST_F(XorgApplicationTest, AfterAKillTheRememberedBaseComesBackAndResetGivesItBack) {
    CalibratedOutput output(server);
    ASSERT_TRUE(output.loaded);
    auto& calibration = output.calibration;
    ASSERT_TRUE(calibration);
    std::filesystem::path storage = temp / "data" / "Zelvane", runtime = temp / "zelvane";
    // Killed once the fingerprint of what is on the screen has been saved: in the runtime
    // directory, while the storage directory has none (the look moves at every tick).
    auto killSettled = [&](ChildProcess& app) {
        bool saved = waitFor(
            [&] {
                auto shown = output.read();
                auto written = RampMemory(storage, runtime).written;
                return shown && written.count("DUMMY0") &&
                       written["DUMMY0"] == RampMemory::fingerprint(*shown);
            },
            30000);
        // The guardian goes first, so that the tints stay as a crash of both would leave them.
        auto guardian = guardianOf(app.pid());
        if (guardian) ::kill(*guardian, SIGKILL);
        app.endWith(SIGKILL);
        EXPECT_FALSE(RampMemory(storage).written.count("DUMMY0"));
        return saved && guardian;
    };

    auto app = launchAt("2026-10-17 21:40:00");
    ASSERT_TRUE(reaches(server, {"DUMMY0"}, eveningLook, 30000, eveningDrift))
        << readText(temp / "output.txt");
    ASSERT_TRUE(killSettled(*app));
    auto left = output.read();
    ASSERT_TRUE(left);
    ASSERT_LT(left->b[output.size / 2], calibration->b[output.size / 2] * 0.9); // still warm

    // Half an hour later: the look of 22:10 over the calibration, not over the tints of 21:40.
    const RGB later = Warmth(Warmth::medium).look(1 + 2400 / 3600.0).channels();
    auto again = launchAt("2026-10-17 22:10:00");
    ASSERT_TRUE(reaches(server, {"DUMMY0"}, later, 30000, eveningDrift))
        << readText(temp / "output.txt");
    auto second = output.read();
    ASSERT_TRUE(second);
    EXPECT_NEAR(second->b[output.size / 2] / calibration->b[output.size / 2], second->b.back(),
                2e-3);
    ASSERT_TRUE(killSettled(*again));

    auto reset =
        runProgram("env DISPLAY=" + server.display() + " XDG_DATA_HOME=" + quoted(temp / "data") +
                   " " + quoted(program) + " --reset");
    EXPECT_EQ(reset.status, 0);
    EXPECT_EQ(reset.output, "");
    EXPECT_EQ(output.read(), calibration);
}

TEST_F(XorgApplicationTest, WithFullStorageTheGuardianGivesBackTheBaseItWasGiven) {
    CalibratedOutput output(server);
    ASSERT_TRUE(output.loaded);
    auto& calibration = output.calibration;
    ASSERT_TRUE(calibration);
    if (runProgram("unshare -m true 2>/dev/null").status != 0) {
        if (std::getenv("CI")) FAIL() << "no mount namespace for a full storage";
        GTEST_SKIP() << "no mount namespace (unshare -m refused) for a full storage";
    }
    // The storage full from the start, in a mount namespace of the program's own, and holding
    // the base of another calibration (the linear ramp) that nothing written now replaces.
    std::filesystem::path data = temp / "data", storage = data / "Zelvane";
    writeText(temp / "stale.json",
              RampMemory::encodeBases({{"DUMMY0", GammaTables::linear(output.size)}}));
    std::filesystem::create_directories(data);
    std::string full = "mount -t tmpfs -o size=256k tmpfs " + quoted(data) + " && mkdir " +
                       quoted(storage) + " && cp " + quoted(temp / "stale.json") + " " +
                       quoted(storage / RampMemory::basesFile) +
                       " && { dd if=/dev/zero of=" + quoted(data / "fill") +
                       " bs=4k 2>/dev/null; true; } && exec ";
    ChildProcess app("unshare -m sh -c " +
                         quoted(full + "env -u WAYLAND_DISPLAY -u XDG_SESSION_TYPE DISPLAY=" +
                                server.display() + " TZ=Europe/Madrid " + ownDirectories(temp) +
                                fakeClock("@2026-10-17 21:40:00") + quoted(program)),
                     (temp / "output.txt").string());
    ASSERT_TRUE(reaches(server, {"DUMMY0"}, eveningLook, 30000, eveningDrift))
        << readText(temp / "output.txt");
    ASSERT_NE(readText(temp / "output.txt").find("not saved: No space left on device"),
              std::string::npos)
        << readText(temp / "output.txt");
    ASSERT_TRUE(guardianOf(app.pid()));
    app.endWith(SIGKILL);
    EXPECT_TRUE(waitFor([&] { return output.read() == calibration; }, 30000));
}

TEST_F(XorgApplicationTest, PauseFromTheMenuGlidesBackToTheDayLook) {
    // A zone where it is 23:00 now, so the night look holds whatever the hour of the test.
    int utcHour = Calendar::utc().hour(systemNow());
    int offset = ((23 - utcHour + 12) % 24 + 24) % 24 - 12;
    Calendar calendar = zone(offset > 0 ? "Etc/GMT-" + std::to_string(offset)
                                        : "Etc/GMT+" + std::to_string(-offset));
    EventLoop loop;
    X11Displays displays(server.display().c_str());
    InertAppearance appearance;
    InertLocationManager location;
    InertSystemEvents events;
    SettingsStore store(temp / "store");
    // On the zone's own meridian, where 23:00 is night on any date: without a place the sun
    // would be that of the fallback city, which may be up at this hour.
    store.update([&](Settings& s) { s.location = SavedLocation{0, 15.0 * offset, systemNow()}; });
    RGB found = *Gamma::currentTop(displays, displays.onlineDisplays()[0]);
    auto engine = Engine::create(store, {loop, displays, nullptr, appearance, location, events,
                                         [calendar] { return calendar; }});
    auto menu = MenuController::create(engine, MenuServices{});
    engine->start();
    RGB night = engine->snapshot()->look.channels();
    ASSERT_TRUE(pumpUntil(loop, [&] { return !engine->isAnimating(); }));
    EXPECT_TRUE(near(*Gamma::currentTop(displays, displays.onlineDisplays()[0]), night, 0.004));

    menu->pauseHour();
    bool between = false;
    ASSERT_TRUE(pumpUntil(loop, [&] {
        RGB top = *Gamma::currentTop(displays, displays.onlineDisplays()[0]);
        between = between || (top.b > night.b + 0.05 && top.b < 0.95);
        return !engine->isAnimating();
    }));
    EXPECT_TRUE(between); // through a transition, not a jump
    EXPECT_TRUE(near(*Gamma::currentTop(displays, displays.onlineDisplays()[0]), found, 0.004));
    engine->shutdown();
}

TEST_F(XorgApplicationTest, EveryTerminatingSignalAndEveryCrashGivesTheRampsBack) {
    CalibratedOutput output(server);
    ASSERT_TRUE(output.loaded);
    auto& calibration = output.calibration;
    ASSERT_TRUE(calibration);
    const struct {
        int signal;
        bool clean; // a quit of the program's own, else the guardian's restore
    } ends[] = {
        {SIGTERM, true},  {SIGINT, true},   {SIGHUP, true},       {SIGQUIT, true},
        {SIGUSR2, true},  {SIGALRM, true},  {SIGXCPU, true},      {SIGVTALRM, true},
        {SIGPROF, true},  {SIGPWR, true},   {SIGRTMIN + 3, true}, {SIGKILL, false},
        {SIGSEGV, false}, {SIGABRT, false}, {SIGBUS, false},
    };
    for (const auto& end : ends) {
        auto app = launchAt("2026-10-17 21:40:00");
        ASSERT_TRUE(reaches(server, {"DUMMY0"}, eveningLook, 30000, eveningDrift)) << end.signal;
        ASSERT_TRUE(guardianOf(app->pid())) << end.signal;
        app->signal(SIGPIPE); // a failed write, not an end
        auto status = app->endWith(end.signal);
        ASSERT_TRUE(status) << end.signal << "\n" << readText(temp / "output.txt");
        // What the program said shows how it ended (an abort's message, a sanitizer's report).
        if (end.clean) {
            EXPECT_EQ(*status, 0) << end.signal << "\n" << readText(temp / "output.txt");
        } else {
            EXPECT_EQ(*status, 128 + end.signal) << end.signal << "\n"
                                                 << readText(temp / "output.txt");
        }
        EXPECT_TRUE(waitFor([&] { return output.read() == calibration; }, 30000)) << end.signal;
    }
}

// As in Redshift and Gammastep: SIGUSR1 toggles (off until the morning, then on again).
TEST_F(XorgApplicationTest, SIGUSR1TwicePausesAndResumesWithTheScreensFollowing) {
    RGB found = listing(server).at("DUMMY0");
    auto app = launchAt("2026-10-17 21:40:00");
    ASSERT_TRUE(reaches(server, {"DUMMY0"}, eveningLook, 30000, eveningDrift))
        << readText(temp / "output.txt");
    auto settings = temp / "data/Zelvane/settings.json";
    auto paused = [&] { return readText(settings).find("\"pausedUntil\"") != std::string::npos; };

    app->signal(SIGUSR1);
    EXPECT_TRUE(reaches(server, {"DUMMY0"}, found, 30000)) << readText(temp / "output.txt");
    EXPECT_TRUE(paused()) << readText(settings);
    EXPECT_TRUE(app->running());

    app->signal(SIGUSR1);
    EXPECT_TRUE(reaches(server, {"DUMMY0"}, eveningLook, 30000, eveningDrift));
    EXPECT_FALSE(paused()) << readText(settings);
    EXPECT_EQ(app->endWith(SIGTERM), 0) << readText(temp / "output.txt");
    EXPECT_TRUE(reaches(server, {"DUMMY0"}, found, 100));
}

TEST_F(XorgApplicationTest, TheXServerGoingAwayEndsNothingAndTheLookComesBackWithIt) {
    int number = std::stoi(server.display().substr(1));
    auto app = launchAt("2026-10-17 21:40:00");
    ASSERT_TRUE(reaches(server, {"DUMMY0"}, eveningLook, 30000, eveningDrift))
        << readText(temp / "output.txt");
    server.stop();
    // Still running, and the browser bridge still answers.
    EXPECT_NE(bridgeState(), "");
    EXPECT_TRUE(app->running()) << readText(temp / "output.txt");

    XorgServer again(number);
    ASSERT_EQ(again.display(), server.display());
    EXPECT_TRUE(reaches(again, {"DUMMY0"}, eveningLook, 30000, eveningDrift))
        << readText(temp / "output.txt");
    EXPECT_EQ(app->endWith(SIGTERM), 0);
}
