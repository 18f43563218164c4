#include "EngineFixture.hpp"

#include <cmath>
#include <map>
#include <sys/stat.h>

using namespace zelvane;
using namespace zelvane::testing;

namespace {

constexpr double frame = 1.0 / 60;

// The look behind a written table: the ramp's top entries are the channel factors.
RGB topOf(const GammaTables& tables) {
    return {tables.r.back(), tables.g.back(), tables.b.back()};
}

void expectChannels(RGB actual, const Look& look, double factor = 1.0) {
    RGB expected = look.channels();
    EXPECT_NEAR(actual.r, expected.r * factor, 1e-6);
    EXPECT_NEAR(actual.g, expected.g * factor, 1e-6);
    EXPECT_NEAR(actual.b, expected.b * factor, 1e-6);
}

} // namespace

class EngineTest : public EngineFixture {
  protected:
    void SetUp() override { displays.add(1, 4); }

    // Starts at a wall-clock time and lets the opening transition finish.
    void startAt(const std::string& wall) {
        loop.advanceTo(at(wall));
        makeEngine()->start();
        loop.advance(2);
    }
    size_t writesSince(size_t before) const { return displays.writes.size() - before; }
};

TEST_F(EngineTest, StartGlidesToTheEveningLookAndReadsThePowerLog) {
    writeText(temp / "pmset", "#!/bin/sh\necho '2026-10-16 23:10:00 +0200 Display is turned off'\n"
                              "echo '2026-10-17 07:00:00 +0200 Display is turned on'\n");
    ::chmod((temp / "pmset").c_str(), 0755);
    powerTool = temp / "pmset";
    loop.advanceTo(at("2026-10-17 21:40"));
    makeEngine()->start();
    EXPECT_TRUE(engine->isAnimating()); // from the day look: far more than 15 mired
    // Its first frame is on the screens at once, as if the glide had begun a frame earlier.
    ASSERT_EQ(displays.writes.size(), 1u);
    EXPECT_GT(engine->shown().mired(), Look::day.mired());
    loop.advance(0.75 - frame + 1e-9);
    Look target = engine->snapshot()->look;
    EXPECT_NEAR(engine->shown().mired(), (Look::day.mired() + target.mired()) / 2, 1e-3);
    loop.advance(1.0);
    EXPECT_EQ(engine->shown(), target); // the last frame lands exactly on the target
    EXPECT_FALSE(engine->isAnimating());
    expectChannels(topOf(displays.writes.back().tables), target);

    loop.finishBackgroundWork(); // the power log was read at the first tick
    EXPECT_EQ(engine->history().size(), 1u);
    EXPECT_EQ(store->loadHistory(), engine->history());
}

TEST_F(EngineTest, TransitionEasesWithSmootherstep) {
    loop.advanceTo(at("2026-10-18 02:00"));
    makeEngine()->start();
    Look to = engine->snapshot()->look;
    loop.advance(0.5 - frame + 1e-9); // the glide is timed from a frame before its start
    double e = 17.0 / 81;             // smootherstep at a third of the way

    EXPECT_NEAR(engine->shown().mired(), Look::day.mired() + (to.mired() - Look::day.mired()) * e,
                1e-3);
    EXPECT_NEAR(engine->shown().brightness, 1 + (to.brightness - 1) * e, 1e-4);
}

TEST_F(EngineTest, StartUpWorkWaitsBehindTheOpeningLook) {
    struct Case {
        const char* wall;
        bool glides;      // the opening look needs a transition
        double runsAfter; // seconds after start
    } cases[] = {{"2026-10-17 15:00", false, 0}, {"2026-10-18 02:00", true, frame}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wall);
        displays = FakeDisplays();
        displays.add(1, 4);
        loop.advanceTo(at(c.wall));
        makeEngine()->start();
        Instant started = loop.now();
        EXPECT_EQ(engine->isAnimating(), c.glides);
        // The tables are read before the first frame is due, the writer made by then.
        EXPECT_GT(displays.reads, 0);
        std::optional<Instant> ranAt;
        size_t writesThen = 0;
        engine->afterNextFrame([&] {
            ranAt = loop.now();
            writesThen = displays.writes.size();
        });
        EXPECT_FALSE(ranAt); // never from inside the call
        if (c.glides) {
            loop.advanceTo(started + frame / 2);
            EXPECT_FALSE(ranAt);
        }
        loop.advanceTo(started + frame * 1.5);
        ASSERT_TRUE(ranAt);
        EXPECT_NEAR(secondsBetween(started, *ranAt), c.runsAfter, 1e-6);
        // Behind the first timer frame's write, which follows the one made at the start.
        EXPECT_EQ(writesThen, c.glides ? 2u : 0u);
        engine.reset();
    }
}

TEST_F(EngineTest, EveryThirdTickIsForced) {
    startAt("2026-10-18 02:00"); // level 3 holds: the look does not change
    size_t before = displays.writes.size();
    loop.advance(10);
    EXPECT_EQ(writesSince(before), 0u);
    loop.advance(10);
    EXPECT_EQ(writesSince(before), 0u);
    loop.advance(7.5);
    EXPECT_EQ(writesSince(before), 0u);
    loop.advance(0.5); // the third firing: 30 s after start
    EXPECT_EQ(writesSince(before), 1u);
    loop.advance(30);
    EXPECT_EQ(writesSince(before), 2u);
}

// Screens that hold what was written (a wlroots compositor): no forced rewrite and no read-back,
// and on a plateau one tick a minute; what the screens need still comes at once.
TEST_F(EngineTest, ScreensThatHoldTheirTablesAreRewrittenOnlyWhenTheyNeedIt) {
    displays.keeps = true;
    startAt("2026-10-18 02:00"); // level 3 holds
    int ticks = 0;
    Handle counting = engine->observe([&] { ++ticks; });
    size_t before = displays.writes.size();
    int reads = displays.reads;
    loop.advance(600);
    EXPECT_EQ(writesSince(before), 0u);
    EXPECT_EQ(displays.reads, reads);
    EXPECT_GE(ticks, 9);
    EXPECT_LE(ticks, 11); // the first at 10 s finds it still, then one a minute

    // An output that came back or changed mode, and one newly granted: written twice, as ever.
    displays.reconfigure(1);
    loop.advance(2.1);
    EXPECT_EQ(writesSince(before), 2u);
    displays.add(2, 4);
    displays.reconfigure(2);
    loop.advance(2.1);
    EXPECT_EQ(displays.writes.back().display, 2u);
    EXPECT_EQ(writesSince(before), 6u);

    // A command is seen at once, and the tick is quick again while the look moves.
    engine->setWarmth(Warmth::gentle);
    EXPECT_TRUE(engine->isAnimating());
    loop.advance(60);
    ticks = 0;
    loop.advance(60);
    EXPECT_LE(ticks, 2);
    loop.advanceTo(at("2026-10-18 08:35"));    // the morning ramp after sunrise (08:29)
    loop.advance(Engine::restingTickInterval); // noticed within a resting tick
    ticks = 0;
    before = displays.writes.size();
    loop.advance(60);
    EXPECT_EQ(ticks, 6);
    EXPECT_EQ(writesSince(before), 12u); // two displays
}

TEST_F(EngineTest, ARestingTickDoesNotOutlastAPause) {
    displays.keeps = true;
    startAt("2026-10-18 02:00");
    loop.advance(300);
    Instant until = loop.now() + 150;
    engine->pause(until);
    loop.advanceTo(until + Engine::tickInterval + 1);
    EXPECT_FALSE(store->settings().pausedUntil); // cleared within a quick tick of its end
    loop.advance(2);
    EXPECT_EQ(engine->shown(), engine->snapshot()->look); // back to the night
}

TEST_F(EngineTest, SmallStepsAreWrittenAtOnceLargeOnesGlide) {
    startAt("2026-10-17 21:40");
    size_t before = displays.writes.size();
    loop.advance(10); // 10 s further along the pre-bed ramp: a fraction of a mired
    EXPECT_EQ(writesSince(before), 1u);
    EXPECT_FALSE(engine->isAnimating());

    engine->setWarmth(Warmth::strong); // far more than 15 mired
    EXPECT_TRUE(engine->isAnimating());
    Instant started = loop.now();
    loop.advance(0.5);
    engine->setWarmth(Warmth::gentle); // retarget: the transition keeps its timing
    loop.advanceTo(started + 1.5 - frame / 2);
    EXPECT_TRUE(engine->isAnimating());
    loop.advanceTo(started + 1.5 + frame * 1.5);
    EXPECT_FALSE(engine->isAnimating());
    EXPECT_EQ(engine->shown(), Warmth(Warmth::gentle).look(engine->snapshot()->level));
    loop.advance(Gamma::settle); // the fingerprint of the last frame is saved
    // Only the tick timer is left, and the storing of the fingerprint once writes are quiet.
    EXPECT_EQ(loop.pendingTimers(), 2u);
}

TEST_F(EngineTest, PreviewSweepsHoldsAndGlidesBack) {
    startAt("2026-10-17 15:00"); // day
    int changes = 0;
    engine->onChange = [&] { ++changes; };
    engine->preview();
    EXPECT_TRUE(engine->isPreviewing());
    EXPECT_EQ(changes, 1);
    engine->preview(); // a second preview changes nothing
    EXPECT_EQ(changes, 1);
    Instant start = loop.now();
    Warmth warmth = Warmth::medium;
    struct Case {
        double seconds, level;
    } cases[] = {{2, 0.310546875}, {4, 1.5}, {6, 2.689453125}, {8, 3}, {8.9, 3}};
    for (const Case& c : cases) {
        loop.advanceTo(start + c.seconds + 1e-9);
        EXPECT_NEAR(engine->shown().mired(), warmth.look(c.level).mired(), 0.05) << c.seconds;
    }
    EXPECT_TRUE(engine->isPreviewing());
    loop.advanceTo(start + 9 + 1.5 * frame);
    EXPECT_FALSE(engine->isPreviewing());
    EXPECT_TRUE(engine->isAnimating());
    loop.advanceTo(start + 9 + 1.5 + 3 * frame);
    EXPECT_EQ(engine->shown(), Look::day);
    EXPECT_FALSE(engine->isAnimating());
}

TEST_F(EngineTest, TicksDuringAPreviewShowNothing) {
    startAt("2026-10-17 15:00");
    engine->preview();
    loop.advance(4 + 1e-9);
    Look during = engine->shown();
    engine->tick(true, false);
    EXPECT_EQ(engine->shown(), during);
}

TEST_F(EngineTest, ReconfigurationBurstEndsInTwoRewrites) {
    startAt("2026-10-18 02:00");
    size_t before = displays.writes.size();
    for (int i = 0; i < 3; ++i)
        displays.reconfigure(1);
    loop.advance(0.49);
    EXPECT_EQ(writesSince(before), 0u);
    loop.advance(0.02);
    EXPECT_EQ(writesSince(before), 1u);
    loop.advance(1.5);
    EXPECT_EQ(writesSince(before), 2u);
    loop.advance(5);
    EXPECT_EQ(writesSince(before), 2u);

    engine->setWarmth(Warmth::gentle); // a transition runs: rewrites hold back
    displays.reconfigure(1);
    size_t transitionWrites = displays.writes.size();
    loop.advance(0.51);
    EXPECT_EQ(writesSince(transitionWrites), size_t(0.51 / frame));
}

TEST_F(EngineTest, ExpiredPauseIsClearedAndTheNightComesBack) {
    startAt("2026-10-17 22:00");
    Instant begin = at("2026-10-17 22:00");
    engine->pause(loop.now() + 15);
    EXPECT_TRUE(store->settings().pausedUntil);
    loop.advance(2);
    EXPECT_EQ(engine->shown(), Look::day);
    loop.advanceTo(begin + 19.0);
    EXPECT_TRUE(store->settings().pausedUntil);
    loop.advanceTo(begin + 20.0); // the first tick at or after the end clears it
    EXPECT_FALSE(store->settings().pausedUntil);
    EXPECT_FALSE(StoredForm::decodeSettings(readText(store->settingsPath()))->pausedUntil);
    EXPECT_TRUE(engine->isAnimating());
    loop.advance(2);
    EXPECT_EQ(engine->shown(), engine->snapshot()->look);
}

TEST_F(EngineTest, PauseUntilMorningEndsAtTheNextSunrise) {
    startAt("2026-10-17 23:00");
    engine->pauseUntilMorning();
    EXPECT_EQ(store->settings().pausedUntil, engine->snapshot()->plan.sunrise);
    EXPECT_EQ(calendar.day(*store->settings().pausedUntil), calendar.day(at("2026-10-18 08:00")));

    engine->resume();
    loop.advanceTo(at("2026-10-18 09:00")); // after this morning's sunrise
    engine->pauseUntilMorning();
    Instant until = *store->settings().pausedUntil;
    EXPECT_EQ(calendar.day(until), calendar.day(at("2026-10-19 08:00")));
    EXPECT_EQ(calendar.hour(until), 8);
}

TEST_F(EngineTest, LiveWakeNeedsThreeHoursOfDarkAndAMorningHour) {
    struct Case {
        const char* dark;
        const char* back;
        bool recorded;
    } cases[] = {
        {"2026-10-18 04:30", "2026-10-18 06:30", false}, // 2 hours
        {"2026-10-19 03:30", "2026-10-19 06:30", true},  // 3 hours ending 06:30
        {"2026-10-20 04:05", "2026-10-20 12:05", false}, // 8 hours, but hour 12
    };
    startAt("2026-10-18 03:00");
    for (const Case& c : cases) {
        settle([](Settings& s) { s.wakeTime.reset(); });
        loop.advanceTo(at(c.dark));
        systemEvents.handlers.screensDidSleep();
        loop.advance(60);
        systemEvents.handlers.willSleep(); // a later darkening does not move the start
        loop.advanceTo(at(c.back));
        systemEvents.handlers.didWake();
        systemEvents.handlers.screensDidWake(); // the second call only ticks
        EXPECT_EQ(store->settings().wakeTime.has_value(), c.recorded) << c.dark;
        if (c.recorded) {
            EXPECT_EQ(*store->settings().wakeTime, at(c.back));
        }
    }
}

TEST_F(EngineTest, IdentityLookIsWrittenOnceAfterAnotherLook) {
    startAt("2026-10-17 22:00");
    engine->pause(loop.now() + 3600); // to the day look through a transition
    loop.advance(2);
    expectChannels(topOf(displays.writes.back().tables), Look::day);
    size_t before = displays.writes.size();
    loop.advance(60); // two forced ticks
    EXPECT_EQ(writesSince(before), 0u);
}

TEST_F(EngineTest, DisplayFactorsScaleTheLookAndClamp) {
    displays.add(2, 4);
    startAt("2026-10-17 15:00"); // the day look, identity: nothing written
    EXPECT_TRUE(displays.writes.empty());
    engine->setBrightness(0.8, 2);
    EXPECT_EQ(store->settings().displayBrightness.at("uuid-2"), 0.8);
    ASSERT_EQ(displays.writes.size(), 2u); // the day look is no longer the identity
    expectChannels(topOf(displays.writes[0].tables), Look::day, 1.0);
    expectChannels(topOf(displays.writes[1].tables), Look::day, 0.8);

    for (auto [value, stored, used] :
         {std::tuple{0.456, 0.46, 0.46}, {0.2, 0.2, 0.3}, {1.7, 1.7, 1.0}, {0.3, 0.3, 0.3}}) {
        engine->setBrightness(value, 2);
        EXPECT_EQ(store->settings().displayBrightness.at("uuid-2"), stored);
        expectChannels(topOf(displays.writes.back().tables), Look::day, used);
    }
    // A factor of 1.7 counts as full: the day look is the identity again.
    engine->setBrightness(1.7, 2);
    size_t before = displays.writes.size();
    engine->tick(true, false);
    EXPECT_EQ(writesSince(before), 0u);
}

TEST_F(EngineTest, ABrightnessThatIsNotANumberIsRefusedAndLaterChoicesAreSaved) {
    displays.add(2, 4);
    startAt("2026-10-17 15:00");
    engine->setBrightness(0.8, 2);
    size_t before = displays.writes.size();
    for (double value : {std::nan(""), double(INFINITY), -double(INFINITY)}) {
        engine->setBrightness(value, 2);
        EXPECT_EQ(store->settings().displayBrightness.at("uuid-2"), 0.8) << value;
    }
    EXPECT_EQ(writesSince(before), 0u);
    engine->setWarmth(Warmth::strong);
    auto saved = StoredForm::decodeSettings(readText(store->settingsPath()));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->warmth, Warmth::strong);
    EXPECT_EQ(saved->displayBrightness.at("uuid-2"), 0.8);
}

TEST_F(EngineTest, ANewDisplayIsPickedUpAtTheNextWrite) {
    startAt("2026-10-17 22:00");
    displays.add(2, 4).capacity = 0; // unsupported: never written
    displays.add(3, 4);
    engine->tick(true, false);
    EXPECT_EQ(displays.writes.back().display, 3u);
    for (auto& write : displays.writes)
        EXPECT_NE(write.display, 2u);
}

TEST_F(EngineTest, ShutdownRestoresDisplays) {
    makeEngine();
    // A member written where the keyboard has an automatic brightness: kept as it was.
    settle([](Settings& s) { s.weTurnedKeyboardAutoOff = true; });
    displays.find(1)->current.r[1] = 0.25f; // the display's calibration
    engine->shutdown(); // never written before: the writer is made just for this
    ASSERT_FALSE(displays.writes.empty());
    EXPECT_EQ(displays.writes.back().tables.r[1], 0.25f);
    EXPECT_EQ(displays.find(1)->current.r[1], 0.25f);
    EXPECT_TRUE(store->settings().weTurnedKeyboardAutoOff);
}

TEST_F(EngineTest, TimersStopAtShutdownAndCallbacksOutliveNoEngine) {
    startAt("2026-10-17 21:40");
    engine->shutdown();
    size_t before = displays.writes.size();
    loop.advance(60);
    EXPECT_EQ(writesSince(before), 0u);

    startAt("2026-10-17 21:41");
    engine->setWarmth(Warmth::strong);
    displays.reconfigure(1);
    before = displays.writes.size();
    engine.reset(); // every pending callback becomes a no-op
    systemEvents.handlers.didWake();
    loop.advance(60);
    loop.finishBackgroundWork();
    EXPECT_EQ(writesSince(before), 0u);
}

TEST_F(EngineTest, LocationMaintenanceAsksHourlyWhileTheSavedPlaceIsStale) {
    locationManager.current = LocationPermission::granted;
    settle([&](Settings& s) { s.location = SavedLocation{40, -3, at("2026-10-16 14:00")}; });
    startAt("2026-10-17 15:00");                    // 25 hours old
    EXPECT_EQ(locationManager.locationRequests, 1); // start asked; the first tick does not
    loop.advanceTo(at("2026-10-17 15:59:50"));
    EXPECT_EQ(locationManager.locationRequests, 1);
    loop.advanceTo(at("2026-10-17 16:00:10"));
    EXPECT_EQ(locationManager.locationRequests, 2);

    // A delivered location becomes the saved one and stops the requests.
    locationManager.callbacks.located({52.5, 13.4});
    EXPECT_EQ(store->settings().location->latitude, 52.5);
    EXPECT_EQ(store->settings().location->updated, loop.now());
    loop.advance(7200);
    EXPECT_EQ(locationManager.locationRequests, 2);

    // A zone change forgets the last request; the stale check decides again.
    settle([&](Settings& s) { s.location->updated = at("2026-10-10 12:00"); });
    calendar = zone("Europe/Berlin");
    systemEvents.handlers.timeZoneChanged();
    EXPECT_EQ(locationManager.locationRequests, 4); // the rule at once, then the maintenance
    EXPECT_EQ(engine->snapshot()->locationSource, LocationSource::exact);
}

TEST_F(EngineTest, APlaceTheUserSetIsUsedInsteadOfTheLocationServiceUntilCleared) {
    locationManager.current = LocationPermission::granted;
    settle([&](Settings& s) { s.locationOverride = Coordinates{59.33, 18.07}; });
    startAt("2026-10-17 15:00");
    loop.advance(7200);
    calendar = zone("Europe/Berlin");
    systemEvents.handlers.timeZoneChanged();
    EXPECT_EQ(locationManager.locationRequests, 0); // never asked while the user's place holds
    EXPECT_EQ(engine->snapshot()->latitude, 59.33);

    int changes = 0;
    Handle observing = engine->observe([&] { ++changes; });
    engine->setLocation(Coordinates{48.85, 2.35});
    EXPECT_EQ(store->settings().locationOverride, (Coordinates{48.85, 2.35}));
    EXPECT_EQ(engine->snapshot()->latitude, 48.85);
    EXPECT_EQ(changes, 1);
    engine->setLocation(std::nullopt); // "auto": the service is asked at once, then hourly
    EXPECT_EQ(locationManager.locationRequests, 1);
    EXPECT_FALSE(store->settings().locationOverride);
    EXPECT_NE(engine->snapshot()->locationSource, LocationSource::manual);
    EXPECT_EQ(changes, 2);
    observing.reset(); // no longer told
    loop.advance(1800);
    EXPECT_EQ(locationManager.locationRequests, 1);
    EXPECT_EQ(changes, 2);
}

TEST_F(EngineTest, TimeZoneChangeUsesTheNewZonesCoordinates) {
    startAt("2026-10-17 15:00");
    EXPECT_NEAR(engine->snapshot()->latitude, 40.4, 1e-9);
    calendar = zone("Europe/Berlin");
    systemEvents.handlers.timeZoneChanged();
    EXPECT_NEAR(engine->snapshot()->latitude, 52.5, 1e-9);
    EXPECT_EQ(locationManager.locationRequests, 2); // not known yet: asked again
}

// A desktop night light glides by itself: it is handed targets, never frames.
class GlidingOutputTest : public EngineTest {
  protected:
    FakeNightLight nightLight;
    void SetUp() override {
        EngineTest::SetUp();
        output = &nightLight;
    }
};

TEST_F(GlidingOutputTest, TheTargetIsWrittenAtOnceWithoutFramesOrTables) {
    loop.advanceTo(at("2026-10-17 21:40"));
    makeEngine()->start();
    EXPECT_FALSE(engine->isAnimating());
    ASSERT_EQ(nightLight.writes.size(), 1u);
    EXPECT_EQ(nightLight.writes[0], engine->snapshot()->look);
    EXPECT_TRUE(displays.writes.empty());
    EXPECT_EQ(displays.restores, 0); // the displays' tables are never touched
    engine->shutdown();
    EXPECT_EQ(nightLight.restores, 1);
    EXPECT_EQ(displays.restores, 0);
}

TEST_F(GlidingOutputTest, AnEveningCostsAHandfulOfWritesAnHourNotOnePerTick) {
    loop.advanceTo(at("2026-10-17 16:00"));
    makeEngine()->start();
    std::map<int, int> perHour;
    size_t seen = 0;
    for (Instant end = at("2026-10-18 03:00"); loop.now() < end;) {
        loop.advance(Engine::tickInterval);
        for (; seen < nightLight.writes.size(); ++seen)
            ++perHour[calendar.hour(loop.now())];
    }
    int busiest = 0;
    for (auto [hour, count] : perHour)
        busiest = std::max(busiest, count);
    EXPECT_GT(perHour.size(), 3u); // the evening was followed, hour by hour
    EXPECT_LE(busiest, 40);        // a write every tick would be 360
    // Smaller steps only where the curve comes to rest, once each.
    int smallSteps = 0;
    for (size_t i = 1; i < nightLight.writes.size(); ++i) {
        const Look &before = nightLight.writes[i - 1], &after = nightLight.writes[i];
        bool atRest = after == Warmth(Warmth::medium).look(3) || after == Look::day;
        if (!atRest && std::fabs(after.mired() - before.mired()) < 0.01 * before.mired())
            ++smallSteps;
    }
    EXPECT_LE(smallSteps, 4);
    // At rest the night light holds exactly the night look, whatever the last step was.
    EXPECT_EQ(nightLight.writes.back(), Warmth(Warmth::medium).look(3));
    size_t atNight = nightLight.writes.size();
    loop.advance(600); // forced ticks included: nothing resets a desktop's night light
    EXPECT_EQ(nightLight.writes.size(), atNight);
}

// KWin shows no change of 50 K or less: steps of one percent would stop short of a plateau.
TEST_F(GlidingOutputTest, APlateauIsWrittenExactlyOnceTheTargetHoldsStill) {
    loop.advanceTo(at("2026-10-17 18:00"));
    makeEngine()->start();
    for (const char* wall : {"2026-10-17 21:25", "2026-10-17 22:55"}) { // 3400 K, 2700 K
        loop.advanceTo(at(wall));
        ASSERT_FALSE(nightLight.writes.empty()) << wall;
        EXPECT_EQ(nightLight.writes.back(), engine->snapshot()->look) << wall;
    }
}

// A desktop night light that appears later takes over from the displays' tables.
TEST_F(EngineTest, ANewOutputGetsTheTargetAtOnceAfterTheDisplaysAreGivenBack) {
    displays.add(1);
    FakeNightLight nightLight;
    loop.advanceTo(at("2026-10-17 21:40"));
    makeEngine()->start();
    loop.advance(Engine::transitionLength + 1); // the opening glide
    ASSERT_FALSE(displays.writes.empty());
    size_t tinted = displays.writes.size();
    engine->useOutput(&nightLight);
    EXPECT_GT(displays.writes.size(), tinted);
    EXPECT_EQ(displays.find(1)->current, displays.find(1)->defaults); // given back
    tinted = displays.writes.size();
    EXPECT_EQ(nightLight.writes, std::vector<Look>{engine->snapshot()->look});
    EXPECT_EQ(engine->desktopOutput(), &nightLight);
    loop.advance(600);
    displays.reconfigure(1);
    loop.advance(5);
    EXPECT_EQ(displays.writes.size(), tinted); // never the tables again
    engine->shutdown();
    EXPECT_EQ(nightLight.restores, 1);
}

TEST_F(GlidingOutputTest, ACommandIsANewTargetEvenWhenTheStepIsSmall) {
    settle([](Settings& s) { s.bedtimeOverride = 23 * 60 + 30; });
    loop.advanceTo(at("2026-10-17 22:00"));
    makeEngine()->start();
    size_t before = nightLight.writes.size();
    engine->setBedtime(23 * 60 + 29); // less than one percent of mired later
    ASSERT_EQ(nightLight.writes.size(), before + 1);
    double step =
        std::fabs(nightLight.writes.back().mired() - nightLight.writes[before - 1].mired());
    EXPECT_GT(step, 0);
    EXPECT_LT(step, 0.01 * nightLight.writes.back().mired());
    engine->pause(loop.now() + 3600);
    EXPECT_EQ(nightLight.writes.back(), Look::day);
    engine->resume();
    EXPECT_EQ(nightLight.writes.back(), engine->snapshot()->look);
}

TEST_F(GlidingOutputTest, PreviewIsAFewStepsThenTheTarget) {
    loop.advanceTo(at("2026-10-17 15:00"));
    makeEngine()->start();
    size_t before = nightLight.writes.size();
    engine->preview();
    Instant start = loop.now();
    loop.advanceTo(start + 8.5);
    EXPECT_TRUE(engine->isPreviewing());
    Warmth warmth = Warmth::medium;
    ASSERT_FALSE(nightLight.previews.empty());
    EXPECT_LE(nightLight.previews.size(), 5u);
    EXPECT_EQ(nightLight.previews.back(), warmth.look(3)); // the sweep's end is reached
    EXPECT_EQ(nightLight.previewEnds, 0);
    loop.advanceTo(start + 9.5);
    EXPECT_FALSE(engine->isPreviewing());
    EXPECT_FALSE(engine->isAnimating());
    EXPECT_EQ(nightLight.previewEnds, 1);
    ASSERT_EQ(nightLight.writes.size(), before + 1);
    EXPECT_EQ(nightLight.writes.back(), Look::day); // back to the target in one write
}
