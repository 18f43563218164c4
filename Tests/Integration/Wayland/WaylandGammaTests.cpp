// The wlroots gamma driver, the device logic and the engine against the compositor stand-in.
#include "DisplayIdentity.hpp"
#include "EngineFixture.hpp"
#include "Gamma.hpp"
#include "RampLooks.hpp"
#include "ScreenBackend.hpp"
#include "WaylandGamma.hpp"
#include "WaylandStandIn.hpp"

#include <gtest/gtest.h>
#include <poll.h>

using namespace zelvane;
using namespace zelvane::testing;

namespace {

using Ramps = std::vector<std::uint16_t>;

// Feeds the driver what the compositor sends, through the run loop's watch, until the
// condition holds or the time is up.
bool pumpUntil(VirtualRunLoop& loop, WaylandGamma& driver, const std::function<bool()>& done,
               int timeoutMs = 20000) {
    // Virtual time stands still while this waits, since each advance in here is by zero. The
    // timeout counts real time, so a slow compositor can't bring the engine's next tick forward.
    loop.advance(0);
    if (done()) return true;
    return WaylandStandIn::waitFor(
        [&] {
            // The descriptor is asked for again on each round, because the connection may end
            // while waiting. A negative one skips the poll. Otherwise the poll waits up to 5 ms,
            // and the driver is signalled if there is something to read.
            pollfd readable{driver.fileDescriptor(), POLLIN, 0};
            if (readable.fd >= 0 && ::poll(&readable, 1, 5) > 0) loop.signalReadable(readable.fd);
            loop.advance(0);
            return done();
        },
        timeoutMs);
}

class WaylandGammaTest : public EngineFixture {
  protected:
    WaylandStandIn compositor;

    void SetUp() override {
        // The order matters: the tests take onlineDisplays()[0] for HDMI-A-1 and [1] for eDP-1.
        // The two sizes differ, so a table built for the wrong output shows up as a wrong length.
        compositor.addOutput({"HDMI-A-1", 256, "Dell Inc.", "DELL U2415",
                              "Dell Inc. DELL U2415 7MT0167M0ZAS (HDMI-A-1)"});
        compositor.addOutput("eDP-1", 1024);
    }

    // The outputs can be asked for as soon as this returns, with no pumping in between. The watch
    // is what lets pumpUntil() reach the driver, because signalReadable() goes through the loop.
    WaylandGamma& connect() {
        auto& driver = own<WaylandGamma>(compositor.socket().c_str());
        driver.watch(loop);
        return driver;
    }

    // Settles the connection: every request sent so far has been handled.
    void settle(WaylandGamma& driver, const std::string& output, size_t tables) {
        // The count is the total for the output since the test began, and it carries on after a
        // control is released. To wait for a new table, pass the earlier count plus one. More
        // tables than asked for also satisfy it.
        ASSERT_TRUE(pumpUntil(loop, driver,
                              [&] { return compositor.record(output).tables.size() >= tables; }))
            << output << " has " << compositor.record(output).tables.size() << " tables";
    }

    // The calendar goes in as a function that reads the fixture's member at each call. It captures
    // the fixture, which therefore has to outlive the engine.
    std::shared_ptr<Engine>& makeEngineOn(WaylandGamma& driver) {
        engine = Engine::create(*store,
                                {loop, driver, nullptr, appearance, locationManager, systemEvents,
                                 [this] { return calendar; }, zoneTable, powerTool});
        return engine;
    }

    // An engine on a new connection, started at `wall` and run for `seconds`.
    WaylandGamma& startAt(const char* wall, double seconds) {
        WaylandGamma& driver = connect();
        makeEngineOn(driver);
        // The clock is set before the engine starts, so the engine begins at `wall` instead of
        // living through the jump to it.
        loop.advanceTo(at(wall));
        engine->start();
        loop.advance(seconds);
        return driver;
    }
};

} // namespace

// Nothing is pumped here: the names, sizes and identities must already be known when connect()
// returns.
TEST_F(WaylandGammaTest, LearnsTheOutputsTheirSizesAndIdentities) {
    WaylandGamma& driver = connect();
    ASSERT_TRUE(driver.connected());
    EXPECT_TRUE(driver.offersGammaControl());
    auto displays = driver.onlineDisplays();
    ASSERT_EQ(displays.size(), 2u);
    EXPECT_EQ(driver.gammaCapacity(displays[0]), 256u);
    EXPECT_EQ(driver.gammaCapacity(displays[1]), 1024u);
    EXPECT_EQ(Gamma::name(driver, displays[0]), "HDMI-A-1");
    // HDMI is a connector for external monitors, while eDP is the one used for a laptop's own
    // panel.
    EXPECT_FALSE(driver.isBuiltin(displays[0]));
    EXPECT_TRUE(driver.isBuiltin(displays[1]));
    // The monitor's identity without its connector, so it keeps its brightness on any port.
    EXPECT_EQ(driver.uuid(displays[0]), nameBasedUUID("wayland Dell Inc. DELL U2415 7MT0167M0ZAS"));
    EXPECT_EQ(driver.uuid(displays[1]), nameBasedUUID("wayland Zelvane Stand-in"));
    // No readback: the base is the identity ramp of the output's size.
    EXPECT_EQ(driver.readTables(displays[1], 1024), GammaTables::linear(1024));
}

TEST_F(WaylandGammaTest, ATableReachesEveryOutputAsItsOwnRamps) {
    WaylandGamma& driver = connect();
    Gamma gamma(driver);
    // The brightness multiplies each channel, which gives the tops expected below: 0.8 × {1, 0.5,
    // 0.25} = {0.8, 0.4, 0.2}.
    gamma.apply({1, 0.5, 0.25}, [](DisplayID) { return 0.8; });
    settle(driver, "HDMI-A-1", 1);
    settle(driver, "eDP-1", 1);
    for (auto [name, size] : {std::pair{"HDMI-A-1", 256u}, std::pair{"eDP-1", 1024u}}) {
        Ramps ramps = compositor.record(name).tables.back();
        // The three channels lie one after another in a single array with red first, so 256
        // entries per channel make 768 values and 1024 make 3072.
        ASSERT_EQ(ramps.size(), 3u * size) << name;
        EXPECT_EQ(ramps[0], 0) << name;
        EXPECT_TRUE(near(top(ramps), {0.8, 0.4, 0.2})) << name;
        // The middle entry of red: the identity ramp scaled by the factor.
        EXPECT_NEAR(ramps[size / 2] / 65535.0, 0.8 * (size / 2) / double(size - 1), 1e-4) << name;
    }
}

// Restoring means giving up the controls, not writing a plain ramp. In the wlroots protocol,
// destroying a gamma control makes the compositor put the original table back and frees the output
// for other clients.
TEST_F(WaylandGammaTest, RestoreLetsEveryOutputGo) {
    WaylandGamma& driver = connect();
    Gamma gamma(driver);
    gamma.apply({1, 0.6, 0.3}, [](DisplayID) { return 1.0; });
    settle(driver, "eDP-1", 1);
    gamma.restore();
    ASSERT_TRUE(pumpUntil(loop, driver, [&] {
        return !compositor.record("HDMI-A-1").controlled && !compositor.record("eDP-1").controlled;
    }));
    EXPECT_GE(compositor.record("HDMI-A-1").destroyRequests, 1);
    // A later write takes the output back.
    gamma.apply({1, 0.6, 0.3}, [](DisplayID) { return 1.0; });
    // Two in total: one table from before the restore and one from after it. Waiting for 1 would
    // be satisfied by the old table and prove nothing about the new control.
    settle(driver, "HDMI-A-1", 2);
    EXPECT_TRUE(compositor.record("HDMI-A-1").controlled);
}

// Tables that can't be delivered yet must not queue up, or a busy compositor would later play back
// a long run of stale frames.
TEST_F(WaylandGammaTest, FramesNeverPileUpWhileTheCompositorIsBusy) {
    WaylandGamma& driver = connect();
    Gamma gamma(driver);
    gamma.apply({1, 1, 1}, [](DisplayID) { return 1.0; });
    settle(driver, "HDMI-A-1", 1);
    settle(driver, "eDP-1", 1);
    // Both outputs must have nothing outstanding before the hold, so that the first frame of the
    // transition can leave at once. The plain table sent so far is the first of the three counted
    // at the end.
    ASSERT_TRUE(pumpUntil(loop, driver, [&] { return driver.idle(); }));
    compositor.hold();
    for (int frame = 1; frame <= 90; ++frame) { // a transition's frames
        // Frame 1 gives about {1, 0.994, 0.989} and frame 90 gives {1, 0.5, 0}, the look waited
        // for below. No two frames are equal, so none can be dropped as a repeat.
        gamma.apply({1, 1 - frame / 180.0, 1 - frame / 90.0}, [](DisplayID) { return 1.0; });
        // A zero timeout keeps the frames coming without waiting for the held compositor, while
        // still passing on anything that has already arrived.
        pollfd readable{driver.fileDescriptor(), POLLIN, 0};
        if (::poll(&readable, 1, 0) > 0) loop.signalReadable(readable.fd);
    }
    compositor.release();
    // Waiting for the last look alone isn't enough. The driver must also be idle, or a table still
    // on its way could change the counts after they are read.
    ASSERT_TRUE(pumpUntil(loop, driver, [&] {
        auto hdmi = compositor.record("HDMI-A-1").tables, edp = compositor.record("eDP-1").tables;
        return near(top(hdmi.back()), {1, 0.5, 0}) && near(top(edp.back()), {1, 0.5, 0}) &&
               driver.idle();
    }));
    // The first frame went out at once; the newest replaced the 88 between.
    EXPECT_EQ(compositor.record("HDMI-A-1").tables.size(), 3u);
    EXPECT_EQ(compositor.record("eDP-1").tables.size(), 3u);
}

// A refused output stays in the list of displays but has a capacity of 0, which is how callers can
// tell that it takes no tables.
TEST_F(WaylandGammaTest, ARefusedOutputIsUnsupportedAndTriedAgainWhenOutputsChange) {
    // The refusal is set up before connecting, so the driver meets it on its first request for a
    // control.
    compositor.refuseControls("eDP-1");
    WaylandGamma& driver = connect();
    auto displays = driver.onlineDisplays();
    ASSERT_EQ(displays.size(), 2u);
    EXPECT_TRUE(driver.refused(displays[1]));
    EXPECT_EQ(driver.gammaCapacity(displays[1]), 0u);

    makeEngineOn(driver);
    loop.advanceTo(at("2026-10-17 23:45")); // night: the engine writes at start
    engine->start();
    loop.advance(2);
    EXPECT_EQ(engine->displays().onlineDisplays().size(), 2u);
    settle(driver, "HDMI-A-1", 1);
    EXPECT_TRUE(compositor.record("eDP-1").tables.empty());
    // One working output is enough for this to hold. HDMI-A-1 still accepts tables.
    EXPECT_TRUE(someDisplayTakesTables(driver));

    // Freed, it is tried again as soon as the outputs change, and gets the look.
    compositor.allowControls("eDP-1");
    // Allowing the controls does not by itself prompt the driver. The new output is the change
    // that makes it ask again for eDP-1.
    compositor.addOutput("DP-2", 256);
    ASSERT_TRUE(pumpUntil(loop, driver, [&] { return driver.onlineDisplays().size() == 3; }));
    // An output can be listed before its control is ready. A capacity above 0 means that the
    // control was granted and its size has arrived.
    ASSERT_TRUE(pumpUntil(loop, driver, [&] { return driver.gammaCapacity(displays[1]) > 0; }));
    // The engine rewrites the look from a timer after a change, and pumping does not move virtual
    // time. Without this step no table would be sent, and the waits below would run out.
    loop.advance(0.6);
    settle(driver, "eDP-1", 1);
    settle(driver, "DP-2", 1);
    // The base ramps end at 1, so the last entry of each channel is its factor and can be compared
    // directly with the look's channels.
    RGB night = engine->shown().channels();
    EXPECT_TRUE(near(top(compositor.record("eDP-1").tables.back()), night));
    EXPECT_TRUE(near(top(compositor.record("DP-2").tables.back()), night));
}

TEST_F(WaylandGammaTest, AControlThatFailsLaterLeavesTheOthersWorking) {
    WaylandGamma& driver = startAt("2026-10-17 23:45", 2);
    settle(driver, "eDP-1", 1);
    // Refusing now also ends the control that the driver already holds, so the output fails in the
    // middle of a session, not at connection.
    compositor.refuseControls("eDP-1");
    DisplayID edp = driver.onlineDisplays()[1];
    ASSERT_TRUE(pumpUntil(loop, driver, [&] { return driver.refused(edp); }));
    loop.advance(2.5); // the reapplies after the change
    pumpUntil(loop, driver, [] { return true; });
    // These counts are taken once the reapplies are over, so a later increase can be put down to
    // the change of warmth.
    size_t edpTables = compositor.record("eDP-1").tables.size();
    size_t hdmiTables = compositor.record("HDMI-A-1").tables.size();
    engine->setWarmth(Warmth(Warmth::strong));
    loop.advance(2); // the transition to it
    settle(driver, "HDMI-A-1", hdmiTables + 1);
    // The refused output must get nothing at all during the transition, while its neighbour gets
    // at least one new table.
    EXPECT_EQ(compositor.record("eDP-1").tables.size(), edpTables);
    EXPECT_TRUE(someDisplayTakesTables(driver));
    compositor.refuseControls("HDMI-A-1");
    ASSERT_TRUE(pumpUntil(loop, driver, [&] { return !someDisplayTakesTables(driver); }));
}

// The protocol lets one client at a time control an output's gamma. The first driver takes both
// outputs while it is being constructed, and it has to stay alive for the second one to be
// refused. Neither driver needs the run loop for this.
TEST_F(WaylandGammaTest, AnotherClientsControlMakesTheOutputRefused) {
    WaylandGamma first(compositor.socket().c_str());
    ASSERT_TRUE(first.connected());
    WaylandGamma second(compositor.socket().c_str());
    for (DisplayID display : second.onlineDisplays())
        EXPECT_TRUE(second.refused(display));
    EXPECT_FALSE(someDisplayTakesTables(second));
}

TEST_F(WaylandGammaTest, AHotPluggedOutputGetsTheLookAndARemovedOneIsForgotten) {
    WaylandGamma& driver = startAt("2026-10-17 23:45", 2);
    settle(driver, "eDP-1", 1);
    RGB night = engine->shown().channels();
    // The number is kept so that it can be checked after a plug, and asked about once its output
    // is gone.
    DisplayID hdmi = driver.onlineDisplays()[0];

    compositor.addOutput("DP-3", 512);
    ASSERT_TRUE(pumpUntil(loop, driver, [&] { return driver.onlineDisplays().size() == 3; }));
    // A second wait is needed because the output shows up in the list before its gamma size is
    // known. The new output comes last, at index 2.
    ASSERT_TRUE(pumpUntil(loop, driver,
                          [&] { return driver.gammaCapacity(driver.onlineDisplays()[2]) == 512; }));
    loop.advance(0.6); // within a second
    settle(driver, "DP-3", 1);
    EXPECT_TRUE(near(top(compositor.record("DP-3").tables.back()), night));
    // Numbers stay with their outputs.
    EXPECT_EQ(driver.onlineDisplays()[0], hdmi);

    compositor.removeOutput("HDMI-A-1");
    ASSERT_TRUE(pumpUntil(loop, driver, [&] { return driver.onlineDisplays().size() == 2; }));
    // The old number must no longer resolve to a name once its output has been removed.
    EXPECT_EQ(driver.name(hdmi), std::nullopt);
    // Lets the rewrites that follow the removal finish. Otherwise one of them could raise the
    // count and pass for the answer to the new warmth.
    loop.advance(2.5);
    size_t before = compositor.record("DP-3").tables.size();
    engine->setWarmth(Warmth(Warmth::strong));
    loop.advance(2); // the transition to it
    settle(driver, "DP-3", before + 1);
    EXPECT_TRUE(driver.connected());
}

TEST_F(WaylandGammaTest, TheCompositorGoingAwayLeavesNoDisplays) {
    auto compositorGone = std::make_unique<WaylandStandIn>();
    compositorGone->addOutput("HDMI-A-1");
    WaylandGamma driver(compositorGone->socket().c_str());
    driver.watch(loop);
    ASSERT_EQ(driver.onlineDisplays().size(), 1u);
    std::vector<DisplayID> reported;
    driver.onReconfiguration([&](DisplayID display) { reported.push_back(display); });
    // The descriptor is saved while the connection is up, because the driver need not give it out
    // once the connection is lost.
    int fd = driver.fileDescriptor();
    compositorGone.reset();
    // pumpUntil() polls whatever descriptor the driver has at the moment. Here the saved one is
    // signalled on each round until the driver has noticed the hang-up.
    ASSERT_TRUE(WaylandStandIn::waitFor([&] {
        loop.signalReadable(fd);
        return !driver.connected();
    }));
    EXPECT_TRUE(driver.onlineDisplays().empty());
    // The output that vanished is reported once, so listeners learn of the loss even though the
    // list is now empty.
    EXPECT_EQ(reported.size(), 1u);
    driver.writeTables(1, GammaTables::linear(256)); // harmless
    driver.restoreDefaults();
}

TEST(ScreenBackendChoice, TheFirstRowThatFitsIsUsed) {
    struct Row {
        const char* session;
        // As the rows show, the first five values say whether this is a Wayland session, whether
        // its compositor answers, whether it offers gamma control, whether an X display is named
        // and whether that display answers. The last two describe a desktop's night light, and
        // rows that leave them out use the defaults.
        SessionFacts facts;
        BackendChoice expected;
    };
    // Wayland is judged before X11, and X11 is no fallback for it. With Xwayland in a session that
    // lacks gamma control, the X display answers and the choice is still none. The reason is
    // compared as well as the backend, so a change of wording must be made here too.
    const Row rows[] = {
        {"X11 only",
         {false, false, false, true, true},
         {ScreenBackend::x11RandR, "Screens: X11 RandR gamma"}},
        {"Wayland with the manager",
         {true, true, true, false, false},
         {ScreenBackend::wlrootsGamma, "Screens: wlroots gamma control on Wayland"}},
        {"Wayland without it",
         {true, true, false, false, false},
         {ScreenBackend::none,
          "No screen can be tinted: this Wayland compositor does not offer gamma control"}},
        {"Xwayland inside a Wayland session",
         {true, true, false, true, true},
         {ScreenBackend::none,
          "No screen can be tinted: this Wayland compositor does not offer gamma control"}},
        {"Wayland with the manager and Xwayland",
         {true, true, true, true, true},
         {ScreenBackend::wlrootsGamma, "Screens: wlroots gamma control on Wayland"}},
        {"a Wayland session whose compositor is unreachable",
         {true, false, false, true, true},
         {ScreenBackend::none,
          "No screen can be tinted: the Wayland compositor cannot be reached"}},
        {"an X display that refuses",
         {false, false, false, true, false},
         {ScreenBackend::none,
          "No screen can be tinted: the X display does not accept a connection"}},
        {"nothing",
         {false, false, false, false, false},
         {ScreenBackend::none, "No screen can be tinted: there is no graphical session"}},
        {"GNOME's colour plugin on the bus of a wlroots compositor",
         {true, true, true, false, false, DesktopNightLight::gnome, true},
         {ScreenBackend::wlrootsGamma, "Screens: wlroots gamma control on Wayland"}},
    };
    for (const Row& row : rows)
        EXPECT_EQ(chooseBackend(row.facts), row.expected) << row.session;
}

TEST(ScreenBackendChoice, ProbesTheSessionItIsGiven) {
    WaylandStandIn withManager;
    withManager.addOutput("HDMI-A-1");
    // This option makes a compositor that answers but does not offer gamma control.
    WaylandStandIn without(WaylandStandIn::Options{false});
    without.addOutput("HDMI-A-1");

    // The three values are the Wayland socket, the X display and the session type.
    Screens wlroots({withManager.socket().c_str(), ":9876", "wayland"});
    EXPECT_EQ(wlroots.backend(), ScreenBackend::wlrootsGamma);
    EXPECT_EQ(wlroots.displays().onlineDisplays().size(), 1u);
    EXPECT_FALSE(wlroots.facts().xAnswers); // never opened inside a Wayland session

    // With no session type given, the socket alone is enough to make this a Wayland session.
    Screens bare({without.socket().c_str(), nullptr, nullptr});
    EXPECT_EQ(bare.backend(), ScreenBackend::none);
    // An answering compositor and an empty list of displays go together here: without gamma
    // control there is no output to tint.
    EXPECT_TRUE(bare.facts().waylandAnswers);
    EXPECT_TRUE(bare.displays().onlineDisplays().empty());

    // No server is expected at this display number, so the X11 connection fails and no backend is
    // left.
    Screens refused({nullptr, ":9876", "x11"});
    EXPECT_EQ(refused.backend(), ScreenBackend::none);
}

// What a guardian could give back after a kill, asked before any thread: X11 ramps, and a
// desktop night light's settings wherever a session bus may bring one, but not in a wlroots
// compositor's session.
TEST(ScreenBackendChoice, AKillLeavesSomethingTintedOnlyOnX11OrWhereADesktopMayTint) {
    WaylandStandIn wlroots;
    wlroots.addOutput("HDMI-A-1");
    WaylandStandIn bare(WaylandStandIn::Options{false});
    TempDir withBus, withoutBus;
    writeText(withBus / "bus", ""); // where GLib looks for the session's bus
    // Nothing listens at this address, yet rows that have it expect true when no wlroots gamma
    // control is found. Being told of a bus is enough, whether or not it answers.
    const char* address = "unix:path=/nonexistent/bus";
    // The rows hold bare pointers into these strings, so the strings must be named variables that
    // outlive the table.
    std::string runtimeBus = withBus.path().string(), runtimeNone = withoutBus.path().string();
    struct Row {
        const char* session;
        const char *wayland, *x, *type, *busAddress, *runtime;
        bool tinted;
    } rows[] = {
        {"X11", nullptr, ":9876", "x11", nullptr, nullptr, true},
        {"X11 without a session type", nullptr, ":9876", nullptr, nullptr, nullptr, true},
        {"wlroots", wlroots.socket().c_str(), nullptr, "wayland", address, runtimeBus.c_str(),
         false},
        {"wlroots with Xwayland", wlroots.socket().c_str(), ":9876", nullptr, address, nullptr,
         false},
        {"a compositor without gamma control, a bus", bare.socket().c_str(), nullptr, "wayland",
         address, nullptr, true},
        {"a compositor without gamma control, no bus", bare.socket().c_str(), nullptr, "wayland",
         nullptr, runtimeNone.c_str(), false},
        {"a Wayland session of Xwayland alone, the bus's socket", nullptr, ":9876", "wayland",
         nullptr, runtimeBus.c_str(), true},
        {"no display, a bus", nullptr, nullptr, nullptr, address, nullptr, true},
        {"no display, the bus's socket", nullptr, nullptr, "tty", nullptr, runtimeBus.c_str(),
         true},
        {"no display, no bus", nullptr, nullptr, nullptr, nullptr, runtimeNone.c_str(), false},
    };
    for (const Row& row : rows) {
        Screens::Environment environment{row.wayland, row.x, row.type};
        environment.sessionBusAddress = row.busAddress;
        environment.runtimeDirectory = row.runtime;
        EXPECT_EQ(aKillMayLeaveTheScreensTinted(environment), row.tinted) << row.session;
    }
    // Asked and gone, no control taken.
    EXPECT_TRUE(WaylandStandIn::waitFor([&] { return wlroots.clients() == 0; }));
    // Taking a control would shut out other gamma clients and could disturb the screen, so the
    // question has to be answered from what the compositor offers.
    EXPECT_EQ(wlroots.record("HDMI-A-1").controlsGranted, 0);
}

// The compositor keeps our ramps and lets no other client write them: nothing to rewrite.
TEST_F(WaylandGammaTest, ASteadyNightSendsNothing) {
    WaylandGamma& driver =
        startAt("2026-10-18 01:00", 5); // the glide to the night look, and a first (plain) tick
    // The glide's last table must be delivered before the counts are taken, or it would be counted
    // as one sent during the steady night.
    ASSERT_TRUE(pumpUntil(loop, driver, [&] { return driver.idle(); }));
    size_t hdmi = compositor.record("HDMI-A-1").tables.size();
    size_t edp = compositor.record("eDP-1").tables.size();
    int ticks = 0;
    Handle counting = engine->observe([&] { ++ticks; });
    // Time moves in steps of one second with the driver drained after each, so a table sent at any
    // step is recorded before the final count.
    for (int second = 0; second < 300; ++second) {
        loop.advance(1);
        pumpUntil(loop, driver, [&] { return driver.idle(); });
    }
    EXPECT_EQ(compositor.record("HDMI-A-1").tables.size() - hdmi, 0u);
    EXPECT_EQ(compositor.record("eDP-1").tables.size() - edp, 0u);
    // Five minutes hold five ticks at one a minute, and the sixth allows for where the first one
    // falls. An engine that still ran at a transition's pace would go far beyond that.
    EXPECT_LE(ticks, 6); // one a minute while the look stands still
}

TEST_F(WaylandGammaTest, AModeChangeIsReportedAndTheLookWrittenAgain) {
    WaylandGamma& driver = startAt("2026-10-18 01:00", 5);
    ASSERT_TRUE(pumpUntil(loop, driver, [&] { return driver.idle(); }));
    size_t before = compositor.record("eDP-1").tables.size();
    compositor.changeMode("eDP-1");
    // The change reaches the engine, which schedules its two rewrites beside the tick.
    ASSERT_TRUE(pumpUntil(loop, driver, [&] { return loop.pendingTimers() > 1; }));
    loop.advance(2.1); // the two rewrites after a change, before the next tick
    ASSERT_TRUE(pumpUntil(loop, driver, [&] { return driver.idle(); }));
    // Both rewrites go out although the look is the same as before. On a steady night an unchanged
    // look sends nothing, so a change of the display has to override that saving.
    EXPECT_EQ(compositor.record("eDP-1").tables.size() - before, 2u);
    EXPECT_TRUE(near(top(compositor.record("eDP-1").tables.back()), engine->shown().channels()));
}

// Outputs and gamma control come and go separately: after the withdrawal both displays are still
// listed, but neither takes tables.
TEST_F(WaylandGammaTest, WithdrawnGammaControlLeavesNothingTintedUntilItIsBack) {
    WaylandGamma& driver = startAt("2026-10-18 01:00", 5);
    ASSERT_TRUE(pumpUntil(loop, driver, [&] { return driver.idle(); }));
    compositor.withdrawGammaControl();
    ASSERT_TRUE(pumpUntil(loop, driver, [&] { return !driver.offersGammaControl(); }));
    EXPECT_FALSE(someDisplayTakesTables(driver));
    EXPECT_EQ(driver.onlineDisplays().size(), 2u);
    // Lets the rewrites that follow the withdrawal run out while there is nothing to write to, so
    // the counts below start from a quiet state.
    loop.advance(2.5);

    size_t hdmi = compositor.record("HDMI-A-1").tables.size();
    size_t edp = compositor.record("eDP-1").tables.size();
    compositor.offerGammaControl();
    // Each output has to report its own size again, which shows that a new control was granted for
    // both.
    ASSERT_TRUE(pumpUntil(loop, driver, [&] {
        return driver.gammaCapacity(driver.onlineDisplays()[0]) == 256 &&
               driver.gammaCapacity(driver.onlineDisplays()[1]) == 1024;
    }));
    loop.advance(0.6);
    // One more than the earlier count proves that a table went through the new control. The last
    // table from before the withdrawal could show the same look.
    settle(driver, "HDMI-A-1", hdmi + 1);
    settle(driver, "eDP-1", edp + 1);
    EXPECT_TRUE(near(top(compositor.record("HDMI-A-1").tables.back()), engine->shown().channels()));
    EXPECT_TRUE(near(top(compositor.record("eDP-1").tables.back()), engine->shown().channels()));
}
