// The D-Bus services against small stand-ins on a private bus, on the event loop.
#include "DisplayEvents.hpp"
#include "EngineFixture.hpp"
#include "EventLines.hpp"
#include "GeoClueLocation.hpp"
#include "PortalAppearance.hpp"
#include "SessionSignals.hpp"
#include "StandInBus.hpp"
#include "UPowerKeyboard.hpp"

#include <fcntl.h>
#include <limits>
#include <systemd/sd-bus.h>

using namespace zelvane;
using namespace zelvane::testing;

namespace {

// Two loops work side by side in these tests. The fixture's `loop` carries the program's clock,
// which the tests move by hand with advance and advanceTo. `events` carries the real D-Bus traffic
// and has to be pumped before a signal or reply reaches the code under test. A test therefore sets
// the time first, then triggers a service through `bus.control`, then pumps until the effect
// shows.
class DBusTest : public EngineFixture {
  protected:
    // Declared before `bus`, which takes it by reference: members are built in this order and
    // destroyed in reverse, so the loop outlives the bus.
    EventLoop events;
    StandInBus bus{events, ZELVANE_DBUS_DIR "/bus.conf", ZELVANE_DBUS_DIR "/fake_services.py", "",
                   "org.zelvane.Test"};
    void SetUp() override {
        // Without the bus a developer's machine skips the test, but with CI set it fails, so a
        // broken setup there can't pass as a skip. Either way the test body does not run.
        if (!bus.ready()) {
            if (std::getenv("CI")) FAIL() << "the private bus with its fake services did not start";
            GTEST_SKIP() << "no dbus-daemon or python3-dbus";
        }
    }
    // The qualified call is needed: inside the class the plain name would find this member, not
    // the helper in the namespace.
    bool pumpUntil(const std::function<bool()>& condition, int timeoutMs = 30000) {
        return zelvane::testing::pumpUntil(events, condition, timeoutMs);
    }
    // Dividing by 1000.0 keeps the fraction: 100 ms becomes 0.1 s, where an integer division would
    // give 0.
    void pumpFor(int milliseconds) { runPast(events, milliseconds / 1000.0); }
    // A listener of our own on the connection under test, for any sender: a signal reaches
    // every listener of a connection in the same dispatch, so once ours has it, so has the
    // code under test.
    Handle listen(const std::string& path, const std::string& interface, const std::string& member,
                  int& count) {
        // The counter is captured by reference, so it must outlive the returned handle. Callers
        // declare the counter first and keep the handle in a local for as long as they count.
        return bus.bus().subscribe({"", path, interface, member, ""},
                                   [&count](DBus::Message&) { ++count; });
    }
};

// std::count returns a signed number. The cast lets callers compare the result with unsigned
// values such as 1u or a std::size_t without a sign mismatch.
std::size_t count(const std::vector<std::string>& list, const std::string& item) {
    return std::size_t(std::count(list.begin(), list.end(), item));
}

} // namespace

TEST_F(DBusTest, SleepAndWakeFromLogindRecordTheLiveWake) {
    auto& signals = own<SessionSignals>(events, bus.bus(), bus.bus(), [this] { return calendar; });
    loop.advanceTo(at("2026-10-18 03:30"));
    engine = Engine::create(*store, {loop, displays, nullptr, appearance, locationManager, signals,
                                     [this] { return calendar; }, zoneTable, powerTool});
    engine->start();
    // Both counters run on through the test and are never reset, so the second signal of a kind is
    // awaited as 2, not 1.
    int sleeps = 0, screens = 0;
    Handle sleepSeen = listen("/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                              "PrepareForSleep", sleeps);
    Handle screensSeen = listen("/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver",
                                "ActiveChanged", screens);
    auto delivered = [&](int& count, int expected) {
        return pumpUntil([&] { return count == expected; });
    };
    bus.control("EmitPrepareForSleep", true);
    ASSERT_TRUE(delivered(sleeps, 1));
    // The clock may move only after the sleep signal has been delivered. Otherwise both signals
    // would be handled at 06:30 and the three hours asleep since 03:30 would vanish.
    loop.advanceTo(at("2026-10-18 06:30"));
    bus.control("EmitPrepareForSleep", false);
    ASSERT_TRUE(delivered(sleeps, 2));
    EXPECT_EQ(store->settings().wakeTime, at("2026-10-18 06:30"));

    // Screens asleep for two hours only: nothing new is recorded.
    settle([](Settings& s) { s.wakeTime.reset(); });
    loop.advanceTo(at("2026-10-19 04:30"));
    bus.control("EmitScreenSaver", true);
    ASSERT_TRUE(delivered(screens, 1));
    // From 04:30 to 06:30 is two hours, against three in the first part. The wake time was reset
    // in between, so an empty value at the end shows that this wake recorded nothing.
    loop.advanceTo(at("2026-10-19 06:30"));
    bus.control("EmitScreenSaver", false);
    ASSERT_TRUE(delivered(screens, 2));
    EXPECT_FALSE(store->settings().wakeTime);
}

TEST_F(DBusTest, EverySessionSourceWritesTheDisplayEventRecord) {
    ::unsetenv("XDG_SESSION_ID"); // a program started outside the session: logind's "auto"
    auto& activity = own<SessionSignals>(events, bus.bus(), bus.bus());
    auto file = temp / "Zelvane" / DisplayEventLog::fileName;
    DisplayEventRecorder recorder(loop, file, [this] { return calendar; });
    recorder.listen(activity);
    // Reads the whole file again at each call, so a condition that polls it sees what was written
    // since. The final line break yields no extra empty line.
    auto written = [&] {
        std::istringstream in(readText(file));
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    };
    // The rows must stay in time order, as the clock is advanced from one to the next. They
    // alternate off and on across the sources, so each row but the repeat is a change and adds one
    // line: eleven rows, ten lines.
    struct Step {
        const char* wall;
        const char* control;
        bool argument;
    } steps[] = {
        {"2026-10-24 23:00", "EmitPrepareForSleep", true},
        {"2026-10-24 23:01", "EmitPrepareForSleep", true},  // a repeat
        {"2026-10-25 07:00", "EmitPrepareForSleep", false}, // clocks went back
        {"2026-10-25 23:10", "EmitScreenSaver", true},
        {"2026-10-26 07:10", "EmitScreenSaver", false},
        {"2026-10-26 23:20", "EmitGnomeScreenSaver", true},
        {"2026-10-27 07:20", "EmitGnomeScreenSaver", false},
        {"2026-10-27 23:30", "EmitLock", true},
        {"2026-10-28 07:30", "EmitLock", false},
        {"2026-10-28 23:40", "SetLockedHint", true},
        {"2026-10-29 07:40", "SetLockedHint", false},
    };
    size_t expected = 0;
    for (const Step& step : steps) {
        loop.advanceTo(at(step.wall));
        // The repeat is sent without waiting, since it has no line to wait for. `expected` stays
        // at 1, and a line wrongly written for it would show in the comparison of the whole list
        // below.
        if (std::string(step.wall).ends_with("23:01")) {
            bus.control(step.control, step.argument);
            continue;
        }
        ++expected;
        // The session's lock is followed once its object is known: say it again until heard
        // (a repeat is written once, so saying it twice changes nothing).
        bool heard = false;
        // At most 40 tries of half a second each, about 20 seconds in all, before the step counts
        // as unheard.
        for (int attempt = 0; attempt < 40 && !heard; ++attempt) {
            bus.control(step.control, step.argument);
            heard = pumpUntil([&] { return written().size() == expected; }, 500);
        }
        ASSERT_TRUE(heard) << step.wall << " " << step.control;
    }
    // The offset changes from +0200 to +0100 between the first two lines, because summer time ends
    // in the night to 25 October. The night from 23:00 to 07:00 thus lasts nine hours, not eight.
    EXPECT_EQ(written(), (std::vector<std::string>{
                             "2026-10-24 23:00:00 +0200 Display is turned off",
                             "2026-10-25 07:00:00 +0100 Display is turned on",
                             "2026-10-25 23:10:00 +0100 Display is turned off",
                             "2026-10-26 07:10:00 +0100 Display is turned on",
                             "2026-10-26 23:20:00 +0100 Display is turned off",
                             "2026-10-27 07:20:00 +0100 Display is turned on",
                             "2026-10-27 23:30:00 +0100 Display is turned off",
                             "2026-10-28 07:30:00 +0100 Display is turned on",
                             "2026-10-28 23:40:00 +0100 Display is turned off",
                             "2026-10-29 07:40:00 +0100 Display is turned on",
                         }));
    EXPECT_TRUE(contains(bus.calls(), "GetSession auto"));
}

// The screen saver is heard only from the owner of its name, followed as the name changes
// hands: another client of the session bus writes nothing, whether it broadcasts or sends to
// us alone.
TEST_F(DBusTest, OnlyTheScreenSaversOwnerIsHeard) {
    auto& activity = own<SessionSignals>(events, bus.bus(), bus.bus());
    auto file = temp / "Zelvane" / DisplayEventLog::fileName;
    DisplayEventRecorder recorder(loop, file, [this] { return calendar; });
    recorder.listen(activity);
    // A second client with a unique name of its own on the same bus, which lets the test send the
    // same signals from a sender that doesn't own the screen saver's name.
    DBus::Connection other(events, bus.address());
    ASSERT_TRUE(other.connected());
    // Our own listeners for any sender: once they have a signal, so has the recorder.
    int heard = 0;
    Handle freedesktop = listen("/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver",
                                "ActiveChanged", heard);
    Handle gnome =
        listen("/org/gnome/ScreenSaver", "org.gnome.ScreenSaver", "ActiveChanged", heard);
    // Builds a sender for later use rather than sending now. The name serves as the interface and
    // also gives the path: "org.gnome.ScreenSaver" becomes "/org/gnome/ScreenSaver". `other` is
    // captured by reference and must outlive the returned function; the rest is copied.
    auto fromOther = [&](std::string name, bool active, bool toUsAlone) {
        std::string path = "/" + name;
        std::replace(path.begin(), path.end(), '.', '/');
        return [&other, path, name, active, toUsAlone, us = bus.bus().uniqueName()] {
            DBus::Message signal = other.signal(path, name, "ActiveChanged");
            signal.append(active);
            // With a destination set, the bus delivers the signal to that connection alone instead
            // of broadcasting it by match rules.
            if (toUsAlone) sd_bus_message_set_destination(signal.native(), us.c_str());
            EXPECT_FALSE(other.send(std::move(signal)));
        };
    };
    auto fromStandIn = [&](const char* control, bool active) {
        return [this, control, active] { bus.control(control, active); };
    };
    auto lines = [&] { return eventsOf(readText(file)).size(); };
    // `written` is added to the line count as 0 or 1, so one check covers both the ignored and the
    // recorded steps.
    struct Step {
        const char* what;
        std::function<void()> send;
        bool written;
    } steps[] = {
        {"another client broadcasts", fromOther("org.freedesktop.ScreenSaver", true, false), false},
        {"another client sends to us", fromOther("org.freedesktop.ScreenSaver", true, true), false},
        {"another client as GNOME's", fromOther("org.gnome.ScreenSaver", true, false), false},
        {"to us alone as GNOME's", fromOther("org.gnome.ScreenSaver", true, true), false},
        {"the owner", fromStandIn("EmitScreenSaver", true), true},
        {"GNOME's owner", fromStandIn("EmitGnomeScreenSaver", false), true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        loop.advance(3600);
        size_t before = lines();
        // That nothing was written proves something only once the signal has arrived. The wait on
        // `heard` makes sure of this before the lines are counted.
        int expected = heard + 1;
        step.send();
        ASSERT_TRUE(pumpUntil([&] { return heard == expected; }));
        EXPECT_EQ(lines(), before + step.written);
    }

    // The name changes hands: the new owner is heard once the change reaches us (said again
    // until it is, as a repeat is written once), the old one no more.
    bus.control("ReleaseName", std::string("org.freedesktop.ScreenSaver"));
    // The outer optional tells whether the answer has come, the inner one holds the error, if
    // there was one. Owned without error is therefore an outer value with an empty inner one.
    std::optional<std::optional<DBus::Error>> owned;
    Handle name = other.own("org.freedesktop.ScreenSaver",
                            [&](std::optional<DBus::Error> error) { owned = error; });
    ASSERT_TRUE(pumpUntil([&] { return owned.has_value(); }));
    ASSERT_FALSE(*owned);
    loop.advance(3600);
    bool newOwnerHeard = false;
    for (int attempt = 0; attempt < 40 && !newOwnerHeard; ++attempt) {
        fromOther("org.freedesktop.ScreenSaver", true, false)();
        // Two lines come from the steps above, one for each owner, so the new owner's first
        // recorded signal makes the third.
        newOwnerHeard = pumpUntil([&] { return lines() == 3; }, 500);
    }
    EXPECT_TRUE(newOwnerHeard);
    loop.advance(3600);
    int expected = heard + 1;
    // The last recorded state is active, so this inactive signal would count as a change and write
    // a fourth line if the old owner were still followed. It can't be mistaken for a swallowed
    // repeat.
    bus.control("EmitScreenSaver", false);
    ASSERT_TRUE(pumpUntil([&] { return heard == expected; }));
    EXPECT_EQ(lines(), 3u);
}

TEST_F(DBusTest, KeyboardCapsReachUPowerInSteps) {
    auto& upower = own<UPowerKeyboard>(bus.bus());
    ASSERT_EQ(upower.keyboardIDs(), std::vector<std::uint64_t>{0});
    EXPECT_FLOAT_EQ(*upower.brightness(0), 0.8f);
    loop.advanceTo(at("2026-10-17 21:42")); // level 1.2
    engine =
        Engine::create(*store, {loop, displays, &upower, appearance, locationManager, systemEvents,
                                [this] { return calendar; }, zoneTable, powerTool});
    engine->start();
    auto brightnessCalls = [&] { return bus.calls("SetBrightness"); };
    EXPECT_TRUE(pumpUntil([&] { return brightnessCalls().size() == 1; }));
    loop.advanceTo(at("2026-10-17 21:48")); // level 1.3: the same cap
    // A call that should not come gives no condition to wait for, so this pumps for a fixed time.
    // A stray call would also break the comparison of the whole list at the end.
    pumpFor(100);
    loop.advanceTo(at("2026-10-17 22:00")); // level 1.5
    EXPECT_TRUE(pumpUntil([&] { return brightnessCalls().size() == 2; }));
    EXPECT_EQ(brightnessCalls(),
              (std::vector<std::string>{"SetBrightness 45", "SetBrightness 40"}));
}

TEST_F(DBusTest, AGrantedRequestBecomesTheSavedLocation) {
    auto& geoclue = own<GeoClueLocation>(bus.bus());
    EXPECT_EQ(geoclue.permission(), LocationPermission::unknown);
    // The GeoClue driver takes the place of the fixture's location manager. The test makes no
    // request itself: starting the engine is what leads to one.
    engine = Engine::create(*store, {loop, displays, nullptr, appearance, geoclue, systemEvents,
                                     [this] { return calendar; }, zoneTable, powerTool});
    engine->start();
    EXPECT_TRUE(pumpUntil([&] { return store->settings().location.has_value(); }));
    EXPECT_EQ(geoclue.permission(), LocationPermission::granted);
    EXPECT_DOUBLE_EQ(store->settings().location->latitude, 52.52);
    EXPECT_EQ(engine->snapshot()->locationSource, LocationSource::exact);
    std::vector<std::string> calls = bus.calls();
    EXPECT_EQ(calls.front(), "GetClient");
    EXPECT_TRUE(contains(calls, "Set RequestedAccuracyLevel 4"));
    EXPECT_EQ(count(calls, "Start"), 1u);
    // Stop may reach the service after the place has been saved, so it is awaited separately
    // instead of being looked up in the copy taken above.
    EXPECT_TRUE(pumpUntil([&] { return contains(bus.calls(), "Stop"); }));
}

TEST_F(DBusTest, ADeniedRequestAsksNothingMore) {
    // Set before the engine starts, so that the first request already meets the refusal.
    bus.control("SetDenied", true);
    auto& geoclue = own<GeoClueLocation>(bus.bus());
    engine = Engine::create(*store, {loop, displays, nullptr, appearance, geoclue, systemEvents,
                                     [this] { return calendar; }, zoneTable, powerTool});
    engine->start();
    EXPECT_TRUE(pumpUntil([&] { return geoclue.permission() == LocationPermission::denied; }));
    // Two hours pass and the request rule is applied by hand, yet the log must still hold just the
    // one Start from the refused request.
    loop.advance(7200);
    engine->location().applyRequestRule();
    pumpFor(200);
    EXPECT_EQ(count(bus.calls(), "Start"), 1u);
    EXPECT_FALSE(store->settings().location);
}

TEST_F(DBusTest, RepliesAfterTheLocationDriverHasGoneReachNobody) {
    int calls = 0;
    auto geoclue = std::make_unique<GeoClueLocation>(bus.bus());
    // All three handlers raise the same counter, so a final 0 shows that none of them was called.
    geoclue->observe({[&] { ++calls; }, [&](const Location&) { ++calls; },
                      [&](const std::string&) { ++calls; }});
    geoclue->requestLocation(); // GetClient is on its way
    geoclue.reset();
    ASSERT_TRUE(pumpUntil([&] { return contains(bus.calls(), "GetClient"); }));
    // The reply to GetClient came before the answer to that last call; let it be dispatched.
    bus.calls();
    pumpFor(50);
    // Comparing the whole log, not just looking for GetClient, is what shows that the reply set
    // off no further call.
    EXPECT_EQ(bus.calls(),
              std::vector<std::string>{"GetClient"}); // nothing went on to Set or Start
    EXPECT_EQ(calls, 0);
}

TEST_F(DBusTest, AGeoClueAnswerIsAPlaceOnlyWithBothCoordinatesOnTheEarth) {
    std::vector<Location> places;
    GeoClueLocation geoclue(bus.bus());
    geoclue.observe({nullptr, [&](const Location& place) { places.push_back(place); }, nullptr});
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    // `fix` is the complete answer the service gives. The last rows leave out the accuracy, and
    // the one on the edge is still taken, so a place doesn't depend on it.
    struct Case {
        const char* what;
        DBus::Dict fix;
        bool taken;
    } cases[] = {
        {"no latitude", {{"Longitude", 13.405}, {"Accuracy", 5000.0}}, false},
        {"no longitude", {{"Latitude", 52.52}, {"Accuracy", 5000.0}}, false},
        {"neither", {{"Accuracy", 5000.0}}, false},
        {"beyond a pole", {{"Latitude", 90.5}, {"Longitude", 13.405}}, false},
        {"beyond the date line", {{"Latitude", 52.52}, {"Longitude", -180.5}}, false},
        {"latitude not a number", {{"Latitude", nan}, {"Longitude", 13.405}}, false},
        {"longitude infinite", {{"Latitude", 52.52}, {"Longitude", infinity}}, false},
        {"on the edge", {{"Latitude", -90.0}, {"Longitude", 180.0}}, true},
    };
    // The service's log is not cleared between rows, so the number of stops grows from 1 to 8 and
    // tells each row's answer from the one before. `places`, in contrast, starts empty for each
    // row.
    std::size_t stops = 0;
    for (const Case& c : cases) {
        bus.control("SetFix", c.fix);
        places.clear();
        geoclue.requestLocation();
        // The answer's handler stops the client first, then takes the place or not.
        ++stops;
        ASSERT_TRUE(pumpUntil([&] { return count(bus.calls(), "Stop") == stops; })) << c.what;
        EXPECT_EQ(places.size(), c.taken ? 1u : 0u) << c.what;
    }
    // Only the last row's place is left here, because the list was cleared before each request.
    // The limits themselves, -90 and 180, are valid and come through unchanged.
    EXPECT_EQ(places.at(0).latitude, -90.0);
    EXPECT_EQ(places.at(0).longitude, 180.0);
}

TEST_F(DBusTest, SettingTheKeyboardsBrightnessReportsTheServicesAnswer) {
    UPowerKeyboard upower(bus.bus());
    EXPECT_EQ(upower.setBrightness(0.5f, 0), true);
    EXPECT_FLOAT_EQ(*upower.brightness(0), 0.5f);
    // From here on the service refuses. The call is still sent and logged as "SetBrightness 20",
    // but the result is false and the brightness read back stays at 0.5.
    bus.control("SetBacklightFails", true);
    EXPECT_EQ(upower.setBrightness(0.2f, 0), false);
    EXPECT_FLOAT_EQ(*upower.brightness(0), 0.5f); // what the service still has
    EXPECT_EQ(bus.calls("SetBrightness"),
              (std::vector<std::string>{"SetBrightness 50", "SetBrightness 20"}));
}

TEST_F(DBusTest, ThePortalsColourSchemeSaysWhetherTheDesktopIsDark) {
    PortalAppearance portal(loop, bus.bus());
    std::optional<AppearanceDriver::Functions> functions;
    portal.lookUpFunctions([&](AppearanceDriver::Functions found) { functions = found; });
    EXPECT_FALSE(functions); // the portal answers later, on the main thread
    ASSERT_TRUE(pumpUntil([&] { return functions.has_value(); }));
    ASSERT_TRUE(functions->isDark);
    EXPECT_FALSE(functions->setDark); // switching goes through GSettings
    // The scheme as the portal says it now: 1 dark, 2 prefer light, 0 no preference.
    for (auto [scheme, dark] : {std::pair{1u, true}, {2u, false}, {0u, false}}) {
        bus.control("SetColorScheme", std::uint32_t(scheme));
        // A fresh optional for each scheme, so the wait can't be satisfied by the answer to the
        // previous one.
        std::optional<bool> answer;
        functions->isDark([&](bool said) { answer = said; });
        ASSERT_TRUE(pumpUntil([&] { return answer.has_value(); })) << scheme;
        EXPECT_EQ(*answer, dark) << scheme;
    }
}

namespace {

// A connection that never reached a bus.
struct NoBus {
    // Declared before the connection, which is built with a reference to it.
    EventLoop events;
    DBus::Connection none{events, "unix:path=/nonexistent/zelvane-test-bus"};
};

} // namespace

TEST(ClockWatch, ATimerThatExpiresWithoutAChangeBacksOffInsteadOfSpinning) {
    NoBus bus;
    int changes = 0;
    // Due long ago, as the far timer is at once under a clock that runs sixty times too fast.
    SessionSignals signals(bus.events, bus.none, bus.none, Calendar::utc, 1);
    SystemEvents::Handlers handlers;
    handlers.clockChanged = [&] { ++changes; };
    signals.observe(handlers);
    // A watch that armed its timer again at once could reach some 2000 armings in these turns.
    // Fewer than 10 shows that it waits longer after an expiry that brought no change.
    for (int i = 0; i < 2000; ++i) // each turn of a spinning watch would arm it again
        bus.events.runOnce(0);
    EXPECT_LT(signals.clockWatchArmings(), 10);
    EXPECT_EQ(changes, 0);
}

TEST(DBusAbsent, ServicesWithoutABusAreSilent) {
    NoBus bus;
    ASSERT_FALSE(bus.none.connected());
    UPowerKeyboard upower(bus.none);
    EXPECT_EQ(upower.keyboardIDs(), std::vector<std::uint64_t>{});
    EXPECT_FALSE(KeyboardBacklight(&upower).usable());
    GeoClueLocation geoclue(bus.none);
    // Absent is not the same as unknown: on a live bus the driver starts as unknown, because a
    // request may still be granted.
    EXPECT_EQ(geoclue.permission(), LocationPermission::absent);
    VirtualRunLoop loop(systemNow());
    PortalAppearance portal(loop, bus.none);
    std::optional<AppearanceDriver::Functions> functions;
    portal.lookUpFunctions([&](AppearanceDriver::Functions found) { functions = found; });
    // Nothing pumps the loop here, so the callback must have run inside the call itself. It passes
    // an empty set of functions, which tells the caller that the desktop can't be asked.
    ASSERT_TRUE(functions); // at once: there is nothing to ask
    EXPECT_FALSE(functions->isDark);
}
