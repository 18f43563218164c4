// The control interface on a private session bus: each method as the menu's item, its
// arguments refused as InvalidArgs, PropertiesChanged once per change, the shipped
// description as what the object introspects as.
#include "Bus.hpp"
#include "ControlService.hpp"
#include "EngineFixture.hpp"
#include "Files.hpp"
#include "MenuController.hpp"
#include "PrivateBus.hpp"
#include "QtPump.hpp"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusVariant>
#include <cmath>
#include <sstream>

using namespace zelvane;
using namespace zelvane::testing;

namespace {

// Lets a client on a private bus call the service and compares its answer with the engine, the
// menu and the settings file. Service and client share one thread and two kinds of time: Qt's
// events need real pumping, while the engine runs on the fixture's loop and moves only when a test
// advances it. SetUp prepares the bus and the listener; each test then calls serveAt(), which
// builds what is served at a chosen wall time. Signals gather in heard.
class ControlServiceTest : public EngineFixture {
  protected:
    PrivateSessionBus bus{ZELVANE_DBUS_DIR "/bus.conf", ZELVANE_DBUS_DIR "/fake_services.py", "",
                          "org.zelvane.Test"};
    // QDBusConnection has no default constructor, so the member begins under a placeholder name
    // until SetUp() assigns the real connection.
    QDBusConnection client{""}; // a script's own connection
    std::shared_ptr<MenuController> menu;
    std::unique_ptr<RemoteControl> control;
    std::unique_ptr<ControlService> service;
    int activations = 0;
    QList<QVariantMap> heard; // what PropertiesChanged carried, in order
    std::unique_ptr<Bus::SignalRelay> listening;

    void SetUp() override {
        if (!bus.ready()) {
            if (std::getenv("CI")) FAIL() << "the private bus with its fake services did not start";
            GTEST_SKIP() << "no dbus-daemon or python3-dbus";
        }
        // The name is what SetBrightness takes as its first argument, while the settings file
        // keeps the value under the display's id, "uuid-1".
        displays.add(1).name = "DELL U2720Q";
        client = QDBusConnection::connectToBus(QString::fromStdString(bus.address()),
                                               "zelvane-control-client");
        // Listening starts before a service exists, so its first signals are caught too. Tests
        // that count signals have to clear heard once things have settled.
        listening = std::make_unique<Bus::SignalRelay>(
            client, RemoteControl::busName, RemoteControl::objectPath,
            "org.freedesktop.DBus.Properties", "PropertiesChanged",
            [this](const QDBusMessage& signal) {
                // PropertiesChanged carries the interface's name, the map of changed values and
                // the list of invalidated names, so the map is argument 1. It arrives still
                // packed, hence the cast.
                heard.push_back(qdbus_cast<QVariantMap>(signal.arguments().at(1)));
            });
    }
    // Takes things down against the order in which they were built. The service holds a reference
    // to the control object, and the relay's callback writes into this fixture, so each goes
    // before what it uses.
    void TearDown() override {
        listening.reset();
        service.reset();
        control.reset();
        menu.reset();
        // Qt keeps connections by name for the whole process. Without this the next test would be
        // handed the old connection, which belongs to a bus of the previous fixture.
        QDBusConnection::disconnectFromBus("zelvane-control-client");
        EngineFixture::TearDown();
    }

    // The clock is set first so that the engine is created at the wanted time. The engine is not
    // started here; a test that needs its ticks calls start() itself. The service comes last
    // because it needs the control object, and the control object needs the engine.
    void serveAt(const std::string& wall) {
        loop.advanceTo(at(wall));
        makeEngine();
        menu = MenuController::create(engine, MenuServices{});
        control = std::make_unique<RemoteControl>(engine, loop, [] { return "X11 RandR gamma"; });
        service = std::make_unique<ControlService>(bus.bus(), *control, [this] { ++activations; });
    }

    // A call from the script's connection, the loops run until its reply.
    QDBusMessage call(const QString& interface, const QString& method,
                      const QVariantList& arguments = {}) {
        // The call must not block: the service answers from this same thread, so a waiting client
        // would keep it from ever replying. It is sent asynchronously and Qt's events are pumped
        // until the reply is there, for at most 20 seconds.
        QDBusMessage message = QDBusMessage::createMethodCall(
            RemoteControl::busName, RemoteControl::objectPath, interface, method);
        message.setArguments(arguments);
        QDBusPendingCall pending = client.asyncCall(message, 20000);
        pumpUntil([&] { return pending.isFinished(); }, 20000);
        loop.advance(0); // what the call posted: the properties' news
        return pending.reply();
    }
    QDBusMessage control1(const QString& method, const QVariantList& arguments = {}) {
        return call(RemoteControl::interfaceName, method, arguments);
    }
    // Asks as a client would, over the bus and with GetAll, so types and values have been through
    // D-Bus once. A reply without arguments becomes an empty map.
    QVariantMap properties() {
        QDBusMessage reply =
            call("org.freedesktop.DBus.Properties", "GetAll", {RemoteControl::interfaceName});
        return reply.arguments().isEmpty() ? QVariantMap()
                                           : qdbus_cast<QVariantMap>(reply.arguments().first());
    }
    std::string menuText() {
        // The menu brings its items up to date when it is about to be shown, so this has to come
        // before the dump; otherwise the text could be from before the last call.
        menu->menuNeedsUpdate();
        std::ostringstream out;
        dump(menu->menu(), "", out);
        return out.str();
    }
    // What /state answers.
    std::string state() {
        NightState night = nightStateProvider(engine)();
        char text[64];
        // Three decimals make the level comparable as text: 7/6 reads as "1.167".
        std::snprintf(text, sizeof text, "level %.3f%s", night.level,
                      night.paused ? ", paused" : "");
        return text;
    }
    std::string stored() { return readText(store->settingsPath()); }
};

// Stored instants are whole seconds.
bool near(std::optional<Instant> stored, Instant expected) {
    // The sunrise in the plan may have a fraction of a second that the file does not keep, so
    // anything less than a second apart counts as equal. No stored instant is never near.
    return stored && std::fabs(secondsBetween(*stored, expected)) < 1;
}

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

} // namespace

TEST_F(ControlServiceTest, EachMethodDoesWhatTheMenusItemDoes) {
    serveAt("2026-10-17 21:40");
    // The rows run in order on one engine, and each starts from what the one before left. The
    // first Toggle finds the pause of PauseUntilMorning and ends it, the second pauses until
    // sunrise, the third ends that again. Moving a row changes what the following ones should
    // expect. Preview comes last because it is still running when its menu is read.
    const struct {
        const char* method;
        QVariantList arguments;
        // Checks the settings as read back from the file. Pause with 60 at 21:40 must have stored
        // 22:40, and the bedtime 22:00 is stored as 22 * 60 = 1320 minutes.
        std::function<bool(const Settings&)> stored;
        const char* state; // as /state answers
        std::vector<std::string> menu;
    } cases[] = {
        {"Pause",
         {60u},
         [this](auto& s) { return s.pausedUntil == at("2026-10-17 22:40"); },
         "level 1.167, paused",
         {"Off until 22:40  (grey)\n", "Turn back on\n"}},
        {"Resume",
         {},
         [](auto& s) { return !s.pausedUntil; },
         "level 1.167",
         {"Turn off for an hour\n", "Turn off until morning\n"}},
        {"PauseUntilMorning",
         {},
         [this](auto& s) { return near(s.pausedUntil, engine->snapshot()->plan.sunrise); },
         "level 1.167, paused",
         {"Off until 08:28  (grey)\n"}},
        {"Toggle",
         {},
         [](auto& s) { return !s.pausedUntil; },
         "level 1.167",
         {"Turn off for an hour\n"}},
        {"Toggle",
         {},
         [this](auto& s) { return near(s.pausedUntil, engine->snapshot()->plan.sunrise); },
         "level 1.167, paused",
         {"Off until 08:28  (grey)\n"}},
        {"Toggle", {}, [](auto& s) { return !s.pausedUntil; }, "level 1.167", {"Turn off"}},
        {"SetWarmth",
         {QString("strong")},
         [](auto& s) { return s.warmth == Warmth::strong; },
         "level 1.167",
         {"    [x] Strong (night 1500K)\n"}},
        {"SetBedtime",
         {QString("22:00")},
         [](auto& s) { return s.bedtimeOverride == 1320; },
         "level 2.333",
         {"    [x] 22:00\n", "bedtime 22:00"}},
        {"SetBedtime",
         {QString("auto")},
         [](auto& s) { return !s.bedtimeOverride; },
         "level 1.167",
         {"    [x] Automatic - 23:30 (default for now)\n"}},
        {"SetBrightness",
         {QString("DELL U2720Q"), 0.5},
         [](auto& s) { return s.displayBrightness.at("uuid-1") == 0.5; },
         "level 1.167",
         {"    [slider] DELL U2720Q 50%\n"}},
        {"SetLocation",
         {QString("59.33,18.07")}, // Stockholm: the sun has set an hour earlier
         [](auto& s) {
             // Exact comparison of doubles works because the argument and these literals are
             // parsed from the same decimals, and the file must give them back unrounded.
             return s.locationOverride == Coordinates{59.33, 18.07};
         },
         "level 1.167",
         {"Sunset 17:34, bedtime 23:30, sunrise 07:32 (set by you)  (grey)\n"}},
        {"SetLocation",
         {QString("auto")},
         [](auto& s) { return !s.locationOverride; },
         "level 1.167",
         {"Sunset 19:31, bedtime 23:30, sunrise 08:28  (grey)\n"}},
        {"Preview",
         {},
         [](auto&) { return true; },
         "level 1.167",
         {"Previewing tonight  (grey)\n", "Preview tonight  (grey)\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        QDBusMessage reply = control1(c.method, c.arguments);
        ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
        // The file is decoded anew after each call, so a change that was made only in memory is
        // noticed.
        Settings onDisk = StoredForm::decodeSettings(stored()).value_or(Settings{});
        EXPECT_TRUE(c.stored(onDisk)) << stored();
        // State, file and menu are compared after the same call, so the three views of one change
        // cannot drift apart. The level moves with the bedtime but not with the brightness of a
        // display or the running preview.
        EXPECT_EQ(state(), c.state);
        std::string shown = menuText();
        for (const std::string& line : c.menu)
            EXPECT_TRUE(has(shown, line)) << line << " in\n" << shown;
    }
}

TEST_F(ControlServiceTest, ABadArgumentIsInvalidArgsAndChangesNothing) {
    serveAt("2026-10-17 21:40");
    // Moves the settings away from their defaults first. A refused call that resets everything
    // would otherwise go unnoticed.
    control1("SetWarmth", {QString("gentle")});
    std::string before = stored();
    QVariantMap shown = properties();
    // The rows cover wrong values, wrong types and wrong counts. D-Bus types must match exactly:
    // 60 is an int32 and is refused where 60u is taken. "20:15" is a well-formed time and still
    // not an accepted bedtime, and -95 lies beyond the latitude's limit of -90. The last rows ask
    // for a method, a property and an interface that do not exist.
    const struct {
        const char* interface;
        const char* method;
        QVariantList arguments;
        const char* error;
    } cases[] = {
        {RemoteControl::interfaceName, "Pause", {0u}, "InvalidArgs"},
        {RemoteControl::interfaceName, "Pause", {60}, "InvalidArgs"}, // an int32, not a uint32
        {RemoteControl::interfaceName, "Pause", {60u, 1u}, "InvalidArgs"},
        {RemoteControl::interfaceName, "SetWarmth", {QString("blue")}, "InvalidArgs"},
        {RemoteControl::interfaceName, "SetBedtime", {QString("20:15")}, "InvalidArgs"},
        {RemoteControl::interfaceName,
         "SetBrightness",
         {QString("DELL U2720Q"), 1.5},
         "InvalidArgs"},
        {RemoteControl::interfaceName,
         "SetBrightness",
         {QString("DELL U2720Q"), QStringList{}},
         "InvalidArgs"},
        {RemoteControl::interfaceName, "SetLocation", {QString("52.52;13.40")}, "InvalidArgs"},
        {RemoteControl::interfaceName, "SetLocation", {QString("-95,13.4")}, "InvalidArgs"},
        {RemoteControl::interfaceName, "Shutdown", {}, "UnknownMethod"},
        {"org.freedesktop.DBus.Properties",
         "Set",
         {QString(RemoteControl::interfaceName), QString("Paused"),
          QVariant::fromValue(QDBusVariant(true))},
         "PropertyReadOnly"},
        {"org.freedesktop.DBus.Properties",
         "Get",
         {QString(RemoteControl::interfaceName), QString("Colour")},
         "UnknownProperty"},
        {"org.zelvane.Nothing", "Pause", {60u}, "UnknownInterface"},
    };
    for (const auto& c : cases) {
        QDBusMessage reply = call(c.interface, c.method, c.arguments);
        EXPECT_EQ(reply.type(), QDBusMessage::ErrorMessage) << c.method;
        // The complete error name is compared, since scripts tell failures apart by it and not by
        // the message, which only has to be there.
        EXPECT_EQ(reply.errorName().toStdString(),
                  std::string("org.freedesktop.DBus.Error.") + c.error)
            << c.method;
        EXPECT_FALSE(reply.errorMessage().isEmpty()) << c.method;
    }
    // Compared as text, so even a rewrite of the file with other formatting would show.
    EXPECT_EQ(stored(), before);
    EXPECT_EQ(properties(), shown);
    EXPECT_TRUE(heard.size() <= 1) << heard.size(); // the warmth, and nothing after it
}

TEST_F(ControlServiceTest, PropertiesChangedArrivesOncePerChangeNotPerFrame) {
    serveAt("2026-10-17 21:40");
    engine->start();
    // Lets the start's own transition and its signals run out before heard is cleared; otherwise
    // they would be counted with those of the pause.
    loop.advance(2);
    pumpFor(200);
    heard.clear();

    // The pause glides to the day over a second and a half of frames: one signal, sent once
    // the command's tick is done.
    ASSERT_EQ(control1("Pause", {60u}).type(), QDBusMessage::ReplyMessage);
    // call() advances the loop by zero, so the reply arrives while the transition is still under
    // way. The signal must nevertheless carry the final values and not those of a frame.
    ASSERT_TRUE(engine->isAnimating());
    loop.advance(2);
    ASSERT_FALSE(engine->isAnimating());
    pumpUntil([&] { return !heard.isEmpty(); }, 20000);
    pumpFor(200); // a second one would arrive meanwhile
    ASSERT_EQ(heard.size(), 1);
    EXPECT_EQ(heard[0].value("Paused").toBool(), true);
    // 6500 K is where the transition ends. A value between the evening's and this one would mean
    // that a frame had been announced.
    EXPECT_EQ(heard[0].value("Temperature").toUInt(), 6500u);
    // The loop had moved on by 2 seconds before the call, so 60 minutes from 21:40:02 end at
    // 22:40:02. The property gives whole seconds since 1970.
    EXPECT_EQ(heard[0].value("PausedUntil").toLongLong(),
              std::llround(secondsSince1970(at("2026-10-17 22:40:02"))));
    EXPECT_FALSE(heard[0].contains("Sunset")); // only what changed
    // What the signals told adds up to what Get tells.
    control1("SetBedtime", {QString("22:30")});
    // The list was not cleared, so the bedtime's signal is the second entry.
    pumpUntil([&] { return heard.size() == 2; }, 20000);
    EXPECT_EQ(heard[1].value("Bedtime").toString(), "22:30");
    EXPECT_EQ(heard[1].value("BedtimeSource").toString(), "fixed");
    EXPECT_EQ(properties().value("Bedtime").toString(), "22:30");
    engine->shutdown();
}

TEST_F(ControlServiceTest, ItIntrospectsAsTheShippedDescriptionAndActivatesTheWindow) {
    serveAt("2026-10-17 21:40");
    std::string served = call("org.freedesktop.DBus.Introspectable", "Introspect")
                             .arguments()
                             .value(0)
                             .toString()
                             .toStdString();
    std::string shipped = *readFile(ZELVANE_CONTROL_XML);
    // Cuts one interface out of the text, from its opening tag up to its closing tag, and gives an
    // empty string if the name is not there. Other interfaces that Qt adds to the served text
    // therefore do not matter.
    auto interface = [](const std::string& xml, const std::string& name) {
        size_t from = xml.find("<interface name=\"" + name + "\">");
        size_t to = xml.find("</interface>", from);
        return from == std::string::npos ? std::string() : xml.substr(from, to - from);
    };
    // Two missing interfaces would both be empty and compare as equal, so the shipped one is
    // checked first.
    ASSERT_FALSE(interface(shipped, RemoteControl::interfaceName).empty());
    // Compared character by character, including the spacing, so the shipped file and the served
    // text have to be changed together.
    EXPECT_EQ(interface(served, RemoteControl::interfaceName),
              interface(shipped, RemoteControl::interfaceName));
    EXPECT_TRUE(has(interface(served, "org.zelvane.Zelvane"), "<method name=\"Activate\"/>"));
    // Every property the description names is served with the type it gives.
    QVariantMap all = properties();
    // A property added to or taken from the interface has to be counted here as well.
    EXPECT_EQ(all.size(), 11);
    // PausedUntil is expected as a 64-bit number although nothing is paused at this point, so a
    // client can rely on the type at any time.
    for (auto [name, type] : {std::pair{"Level", QMetaType::Double},
                              {"Temperature", QMetaType::UInt},
                              {"Paused", QMetaType::Bool},
                              {"PausedUntil", QMetaType::LongLong},
                              {"Phase", QMetaType::QString}}) {
        EXPECT_TRUE(has(interface(shipped, RemoteControl::interfaceName),
                        std::string("<property name=\"") + name + "\""))
            << name;
        EXPECT_EQ(all.value(name).metaType().id(), type) << name;
    }
    EXPECT_EQ(all.value("Phase").toString(), "before bed");

    // The way back where no panel exists: a second start asks for the window.
    EXPECT_EQ(call("org.zelvane.Zelvane", "Activate").type(), QDBusMessage::ReplyMessage);
    // The counter is raised by the callback that serveAt() gave to the service, which shows that
    // the call came through exactly once.
    EXPECT_EQ(activations, 1);
    EXPECT_EQ(call("org.freedesktop.DBus.Peer", "Ping").type(), QDBusMessage::ReplyMessage);

    // Quitting gives the name back: that is how a bar's client learns of it.
    EXPECT_TRUE(service->ownsName());
    // Only the service is destroyed; the engine and the control object live on. The bus learns of
    // it through Qt's events, so the test pumps until the name has no owner.
    service.reset();
    EXPECT_TRUE(pumpUntil([&] { return !bus.hasOwner(RemoteControl::busName); }, 20000));
}
