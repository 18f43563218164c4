// The D-Bus services against small stand-ins on a private bus.
#include "DisplayEvents.hpp"
#include "EngineFixture.hpp"
#include "EventLines.hpp"
#include "GeoClueLocation.hpp"
#include "PortalAppearance.hpp"
#include "PrivateBus.hpp"
#include "QtPump.hpp"
#include "SessionSignals.hpp"
#include "UPowerKeyboard.hpp"

#include <QDBusConnectionInterface>
#include <fcntl.h>
#include <limits>

using namespace zelvane;
using namespace zelvane::testing;

namespace {

class DBusTest : public EngineFixture {
  protected:
    // GoogleTest builds a new fixture object for each test, so the list of calls and settings such
    // as SetDenied start afresh and the tests can count calls from zero.
    PrivateSessionBus bus{ZELVANE_DBUS_DIR "/bus.conf", ZELVANE_DBUS_DIR "/fake_services.py", "",
                          "org.zelvane.Test"};
    void SetUp() override {
        if (!bus.ready()) {
            // On a CI machine a missing bus is a failure, as a skip there would let the whole
            // group go unrun without notice. Elsewhere the tests are skipped. Either way the test
            // body does not run.
            if (std::getenv("CI")) FAIL() << "the private bus with its fake services did not start";
            GTEST_SKIP() << "no dbus-daemon or python3-dbus";
        }
    }
};

} // namespace

// A sleep from 03:30 to 06:30 must store its end as the wake time, while two hours of dark screens
// must store nothing. The engine starts before the test's own listeners are added, and each signal
// is awaited before the clock moves on.
TEST_F(DBusTest, SleepAndWakeFromLogindRecordTheLiveWake) {
    // The one private bus stands in for both connections the driver takes: logind and the screen
    // savers answer on it side by side.
    auto& events = own<SessionSignals>(bus.bus(), bus.bus(), [this] { return calendar; });
    loop.advanceTo(at("2026-10-18 03:30"));
    // Built by hand so that the engine hears the real session driver instead of the fixture's
    // systemEvents. The null in third place means no keyboard driver.
    engine = Engine::create(*store, {loop, displays, nullptr, appearance, locationManager, events,
                                     [this] { return calendar; }, zoneTable, powerTool});
    engine->start();
    // Listeners of our own on the same connection: a signal reaches every listener in the same
    // dispatch, so once ours has it, so has the engine (after one more turn of the loop).
    int sleeps = 0, screens = 0;
    Bus::SignalRelay sleepSeen(bus.bus(), "", "/org/freedesktop/login1",
                               "org.freedesktop.login1.Manager", "PrepareForSleep",
                               [&](const QDBusMessage&) { ++sleeps; });
    Bus::SignalRelay screensSeen(bus.bus(), "", "/org/freedesktop/ScreenSaver",
                                 "org.freedesktop.ScreenSaver", "ActiveChanged",
                                 [&](const QDBusMessage&) { ++screens; });
    // The counters are never reset, so expected is a running total: 1 after the first signal, 2
    // after the second. The extra turn of the loop lets the engine finish with a signal our
    // listener has just counted.
    auto delivered = [](int& count, int expected) {
        bool arrived = pumpUntil([&] { return count == expected; });
        QCoreApplication::processEvents();
        return arrived;
    };
    bus.control("EmitPrepareForSleep", {true});
    ASSERT_TRUE(delivered(sleeps, 1));
    // The clock moves between the two signals because the recorded wake is the virtual time at
    // which the second one is handled, here 06:30.
    loop.advanceTo(at("2026-10-18 06:30"));
    bus.control("EmitPrepareForSleep", {false});
    ASSERT_TRUE(delivered(sleeps, 2));
    EXPECT_EQ(store->settings().wakeTime, at("2026-10-18 06:30"));

    // Screens asleep for two hours only: nothing new is recorded.
    settle([](Settings& s) { s.wakeTime.reset(); });
    // This wake also falls at 06:30, so the hour cannot explain the different outcome. The span is
    // two hours instead of three, and it comes from the screen saver instead of logind.
    loop.advanceTo(at("2026-10-19 04:30"));
    bus.control("EmitScreenSaver", {true});
    ASSERT_TRUE(delivered(screens, 1));
    loop.advanceTo(at("2026-10-19 06:30"));
    bus.control("EmitScreenSaver", {false});
    ASSERT_TRUE(delivered(screens, 2));
    EXPECT_FALSE(store->settings().wakeTime);
}

// Sends sleep, both screen savers, the session's lock and its locked hint through one recorder.
// Off and on alternate, so each step but the marked repeat is a change of state and adds exactly
// one line.
TEST_F(DBusTest, EverySessionSourceWritesTheDisplayEventRecord) {
    ::unsetenv("XDG_SESSION_ID"); // a program started outside the session: logind's "auto"
    auto& activity = own<SessionSignals>(bus.bus(), bus.bus());
    auto file = temp / "Zelvane" / DisplayEventLog::fileName;
    DisplayEventRecorder recorder(loop, file, [this] { return calendar; });
    recorder.listen(activity);
    // Reads the file anew at each call, so a pump that uses it sees lines as they are written.
    auto written = [&] {
        std::istringstream in(readText(file));
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    };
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
    // Counts the lines due so far, not the signals sent: the repeat at 23:01 sends a signal but
    // leaves this at 1.
    size_t expected = 0;
    for (const Step& step : steps) {
        loop.advanceTo(at(step.wall));
        // The repeat should have no visible effect, so there is nothing to wait for. It is sent
        // once and the loop goes on; a line written for it would show in the final comparison.
        if (std::string(step.wall).ends_with("23:01")) {
            bus.control(step.control, {step.argument});
            continue;
        }
        ++expected;
        // The session's lock is followed once its object is known: say it again until heard
        // (a repeat is written once, so saying it twice changes nothing).
        bool heard = false;
        for (int attempt = 0; attempt < 40 && !heard; ++attempt) {
            bus.control(step.control, {step.argument});
            // Each attempt waits only a short while before the signal is sent again. A signal that
            // is heard late is harmless, since its repeat adds no second line.
            heard = pumpUntil([&] { return written().size() == expected; }, 500);
        }
        ASSERT_TRUE(heard) << step.wall << " " << step.control;
    }
    // Eleven steps give ten lines. Each line carries the offset in force at its own moment: the
    // first has +0200, and from the morning of 25 October, after the clocks went back, they have
    // +0100.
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
    // With XDG_SESSION_ID unset, the driver has to ask logind for the session by the name "auto";
    // this shows that it did.
    EXPECT_TRUE(bus.calls().contains("GetSession auto"));
}

// The screen saver is heard only from the owner of its name, followed as the name changes
// hands: another client of the session bus writes nothing, whether it broadcasts or sends to
// us alone.
TEST_F(DBusTest, OnlyTheScreenSaversOwnerIsHeard) {
    // The driver and the recorder are set up before the other client connects, so they are already
    // listening when its first signal goes out.
    auto& activity = own<SessionSignals>(bus.bus(), bus.bus());
    auto file = temp / "Zelvane" / DisplayEventLog::fileName;
    DisplayEventRecorder recorder(loop, file, [this] { return calendar; });
    recorder.listen(activity);
    QDBusConnection other =
        QDBusConnection::connectToBus(QString::fromStdString(bus.address()), "another client");
    ASSERT_TRUE(other.isConnected());
    // Our own listeners for any sender: once they have a signal, so has the recorder.
    int heard = 0;
    std::vector<std::unique_ptr<Bus::SignalRelay>> listeners;
    // The interface name is made from the path: "/org/gnome/ScreenSaver" loses its first slash and
    // becomes "org.gnome.ScreenSaver".
    for (const char* path : {"/org/freedesktop/ScreenSaver", "/org/gnome/ScreenSaver"})
        listeners.push_back(std::make_unique<Bus::SignalRelay>(
            bus.bus(), "", path, QString(path).mid(1).replace('/', '.'), "ActiveChanged",
            [&](const QDBusMessage&) { ++heard; }));
    // Builds the message now and returns a function that sends it later, so the table below can
    // hold it as a step. A targeted signal is addressed to our connection's unique name and the
    // bus delivers it without a match rule, which makes it a separate case from a broadcast.
    auto fromOther = [&](const char* name, bool active, bool toUsAlone) {
        QString path = "/" + QString(name).replace('.', '/');
        QDBusMessage signal = toUsAlone ? QDBusMessage::createTargetedSignal(
                                              bus.bus().baseService(), path, name, "ActiveChanged")
                                        : QDBusMessage::createSignal(path, name, "ActiveChanged");
        signal << active;
        return [other, signal]() mutable { other.send(signal); };
    };
    auto fromStandIn = [&](const char* control, bool active) {
        return [this, control, active] { bus.control(control, {active}); };
    };
    auto lines = [&] { return eventsOf(readText(file)).size(); };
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
        // Taken before sending. Our listeners accept any sender, so heard goes up even for a
        // signal the recorder must ignore, which proves that it was delivered and not merely late.
        int expected = heard + 1;
        step.send();
        ASSERT_TRUE(pumpUntil([&] { return heard == expected; }));
        QCoreApplication::processEvents();
        // The flag adds as 0 or 1: an ignored signal leaves the count as it was, an accepted one
        // raises it by one.
        EXPECT_EQ(lines(), before + step.written);
    }

    // The name changes hands: the new owner is heard once the change reaches us (said again
    // until it is, as a repeat is written once), the old one no more.
    bus.control("ReleaseName", {"org.freedesktop.ScreenSaver"});
    ASSERT_TRUE(other.interface()->registerService("org.freedesktop.ScreenSaver").isValid());
    loop.advance(3600);
    bool newOwnerHeard = false;
    for (int attempt = 0; attempt < 40 && !newOwnerHeard; ++attempt) {
        fromOther("org.freedesktop.ScreenSaver", true, false)();
        // Two lines came from the table above, so the new owner's true makes the third. It is a
        // change, because the last state written was GNOME's false.
        newOwnerHeard = pumpUntil([&] { return lines() == 3; }, 500);
    }
    EXPECT_TRUE(newOwnerHeard);
    loop.advance(3600);
    // Read again here, since every retry in the loop above raised heard as well.
    int expected = heard + 1;
    // The former owner says false, the opposite of the last state written. If it were still heard
    // this would add a fourth line, so a count that stays at 3 shows it was ignored.
    bus.control("EmitScreenSaver", {false});
    ASSERT_TRUE(pumpUntil([&] { return heard == expected; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(lines(), 3u);
    // Qt keeps a named connection in its own table until it is told to drop it, even when the
    // local copy goes out of scope.
    QDBusConnection::disconnectFromBus("another client");
}

// The cap follows the evening's level in steps: levels 1.2 and 1.3 share the value 45, and level
// 1.5 gives 40. UPower must be called when the cap changes, not each time the level does.
TEST_F(DBusTest, KeyboardCapsReachUPowerInSteps) {
    auto& upower = own<UPowerKeyboard>(bus.bus());
    ASSERT_EQ(upower.keyboardIDs(), std::vector<std::uint64_t>{0});
    EXPECT_FLOAT_EQ(*upower.brightness(0), 0.8f);
    loop.advanceTo(at("2026-10-17 21:42")); // level 1.2
    engine =
        Engine::create(*store, {loop, displays, &upower, appearance, locationManager, systemEvents,
                                [this] { return calendar; }, zoneTable, powerTool});
    engine->start();
    auto brightnessCalls = [&] { return bus.calls().filter("SetBrightness"); };
    EXPECT_TRUE(pumpUntil([&] { return brightnessCalls().size() == 1; }));
    loop.advanceTo(at("2026-10-17 21:48")); // level 1.3: the same cap
    // No call is expected, so there is no condition to wait for. Pumping for a fixed time gives a
    // wrong call the chance to arrive and spoil the list compared at the end.
    pumpFor(100);
    loop.advanceTo(at("2026-10-17 22:00")); // level 1.5
    EXPECT_TRUE(pumpUntil([&] { return brightnessCalls().size() == 2; }));
    EXPECT_EQ(brightnessCalls(), (QStringList{"SetBrightness 45", "SetBrightness 40"}));
}

// Follows one request from start to end: permission is unknown until the service answers, then the
// fix is saved and the client is stopped.
TEST_F(DBusTest, AGrantedRequestBecomesTheSavedLocation) {
    auto& geoclue = own<GeoClueLocation>(bus.bus());
    EXPECT_EQ(geoclue.permission(), LocationPermission::unknown);
    engine = Engine::create(*store, {loop, displays, nullptr, appearance, geoclue, systemEvents,
                                     [this] { return calendar; }, zoneTable, powerTool});
    engine->start();
    EXPECT_TRUE(pumpUntil([&] { return store->settings().location.has_value(); }));
    EXPECT_EQ(geoclue.permission(), LocationPermission::granted);
    EXPECT_DOUBLE_EQ(store->settings().location->latitude, 52.52);
    EXPECT_EQ(engine->snapshot()->locationSource, LocationSource::exact);
    QStringList calls = bus.calls();
    EXPECT_EQ(calls.front(), "GetClient");
    EXPECT_TRUE(calls.contains("Set RequestedAccuracyLevel 4"));
    EXPECT_EQ(calls.count("Start"), 1);
    EXPECT_TRUE(pumpUntil([&] { return bus.calls().contains("Stop"); }));
}

TEST_F(DBusTest, ADeniedRequestAsksNothingMore) {
    // Must come before the engine starts, as starting it is what sends the request.
    bus.control("SetDenied", {true});
    auto& geoclue = own<GeoClueLocation>(bus.bus());
    engine = Engine::create(*store, {loop, displays, nullptr, appearance, geoclue, systemEvents,
                                     [this] { return calendar; }, zoneTable, powerTool});
    engine->start();
    EXPECT_TRUE(pumpUntil([&] { return geoclue.permission() == LocationPermission::denied; }));
    loop.advance(7200);
    // Two virtual hours later the rule is applied again. The single Start is the one from the
    // first request, so a refusal is not followed by another try.
    engine->location().applyRequestRule();
    pumpFor(200);
    EXPECT_EQ(bus.calls().count("Start"), 1);
    EXPECT_FALSE(store->settings().location);
}

// Destroys the driver while its first call is still unanswered. The late reply must neither run a
// callback nor continue the chain of calls.
TEST_F(DBusTest, RepliesAfterTheLocationDriverHasGoneReachNobody) {
    int calls = 0;
    auto geoclue = std::make_unique<GeoClueLocation>(bus.bus());
    // All three callbacks raise the same counter, so a single zero at the end covers every way of
    // reporting.
    geoclue->observe({[&] { ++calls; }, [&](const Location&) { ++calls; },
                      [&](const std::string&) { ++calls; }});
    geoclue->requestLocation(); // GetClient is on its way
    geoclue.reset();
    ASSERT_TRUE(pumpUntil([&] { return bus.calls().contains("GetClient"); }));
    // The reply to GetClient came before the answer to that last call; let it be dispatched.
    bus.calls();
    pumpFor(50);
    EXPECT_EQ(bus.calls(), QStringList{"GetClient"}); // nothing went on to Set or Start
    EXPECT_EQ(calls, 0);
}

TEST_F(DBusTest, AGeoClueAnswerIsAPlaceOnlyWithBothCoordinatesOnTheEarth) {
    std::vector<Location> places;
    GeoClueLocation geoclue(bus.bus());
    geoclue.observe({nullptr, [&](const Location& place) { places.push_back(place); }, nullptr});
    // Every ordered comparison with NaN is false, so a check that only asks whether a value is too
    // large or too small would let it through. Hence the case of its own.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    struct Case {
        const char* what;
        QVariantMap fix;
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
    int stops = 0;
    for (const Case& c : cases) {
        bus.control("SetFix", {c.fix});
        places.clear();
        geoclue.requestLocation();
        // The answer's handler stops the client first, then takes the place or not.
        ++stops;
        ASSERT_TRUE(pumpUntil([&] { return bus.calls().count("Stop") == stops; })) << c.what;
        EXPECT_EQ(places.size(), c.taken ? 1u : 0u) << c.what;
    }
    // Reads what the last case left behind, since places is cleared at the start of each pass.
    // This needs "on the edge" to stay last in the table.
    EXPECT_EQ(places.at(0).latitude, -90.0);
    EXPECT_EQ(places.at(0).longitude, 180.0);
}

// A fraction of 0.5 goes out as 50. When the service refuses 20, the call is still in its list,
// but the result is false and the brightness reads 0.5 as before.
TEST_F(DBusTest, SettingTheKeyboardsBrightnessReportsTheServicesAnswer) {
    UPowerKeyboard upower(bus.bus());
    EXPECT_EQ(upower.setBrightness(0.5f, 0), true);
    EXPECT_FLOAT_EQ(*upower.brightness(0), 0.5f);
    bus.control("SetBacklightFails", {true});
    EXPECT_EQ(upower.setBrightness(0.2f, 0), false);
    EXPECT_FLOAT_EQ(*upower.brightness(0), 0.5f); // what the service still has
    EXPECT_EQ(bus.calls().filter("SetBrightness"),
              (QStringList{"SetBrightness 50", "SetBrightness 20"}));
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
        bus.control("SetColorScheme", {scheme});
        // A new empty optional for each scheme, so the wait cannot be satisfied by the previous
        // answer.
        std::optional<bool> answer;
        functions->isDark([&](bool said) { answer = said; });
        ASSERT_TRUE(pumpUntil([&] { return answer.has_value(); })) << scheme;
        EXPECT_EQ(*answer, dark) << scheme;
    }
}

TEST(ClockWatch, ATimerThatExpiresWithoutAChangeBacksOffInsteadOfSpinning) {
    // A QDBusConnection made from a name nobody registered is simply not connected, which leaves
    // the clock watch as the only source of events here.
    QDBusConnection none("no-such-connection");
    int changes = 0;
    // Due long ago, as the far timer is at once under a clock that runs sixty times too fast.
    SessionSignals events(none, none, Calendar::utc, 1);
    SystemEvents::Handlers handlers;
    handlers.clockChanged = [&] { ++changes; };
    events.observe(handlers);
    for (int i = 0; i < 2000; ++i) // each turn of a spinning watch would arm it again
        QCoreApplication::processEvents();
    // A watch that armed itself again on each turn would come near 2000. The bound leaves room for
    // a few retries without fixing their exact number.
    EXPECT_LT(events.clockWatchArmings(), 10);
    EXPECT_EQ(changes, 0);
}

// With no connection each driver must give its empty answer at once: no keyboards, no usable
// backlight, an absent location permission and no way to ask for darkness. Nothing is pumped here,
// so an answer that came later would fail.
TEST(DBusAbsent, ServicesWithoutABusAreSilent) {
    QDBusConnection none("no-such-connection");
    UPowerKeyboard upower(none);
    EXPECT_EQ(upower.keyboardIDs(), std::vector<std::uint64_t>{});
    EXPECT_FALSE(KeyboardBacklight(&upower).usable());
    GeoClueLocation geoclue(none);
    EXPECT_EQ(geoclue.permission(), LocationPermission::absent);
    VirtualRunLoop loop(systemNow());
    PortalAppearance portal(loop, none);
    std::optional<AppearanceDriver::Functions> functions;
    portal.lookUpFunctions([&](AppearanceDriver::Functions found) { functions = found; });
    ASSERT_TRUE(functions); // at once: there is nothing to ask
    EXPECT_FALSE(functions->isDark);
}
