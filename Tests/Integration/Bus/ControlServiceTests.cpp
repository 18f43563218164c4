// The control interface on a private session bus: each method as the menu's item, its
// arguments refused as InvalidArgs, PropertiesChanged once per change, the shipped
// description as what the object introspects as.
#include "ControlService.hpp"
#include "EngineFixture.hpp"
#include "Files.hpp"
#include "MenuController.hpp"
#include "StandInBus.hpp"

#include <cmath>
#include <sstream>

using namespace zelvane;
using namespace zelvane::testing;

namespace {

// A call's arguments, appended to it.
using Arguments = std::function<void(DBus::Message&)>;
// The values are captured by copy, so a table row can hold them until its call is made. Their C++
// types pick the wire types: 60u goes out as a uint32, 60 as an int32, and with() appends nothing.
template <class... T> Arguments with(T... values) {
    return [=](DBus::Message& call) { call.append(values...); };
}

// The signature of what a variant holds.
std::string typeOf(const DBus::Variant& value) {
    return std::visit(
        [](const auto& held) -> std::string {
            using T = std::decay_t<decltype(held)>;
            // The choice must be made at compile time: in a discarded branch DBus::Signature is
            // not instantiated for std::monostate, the state of a variant that holds nothing.
            if constexpr (std::is_same_v<T, std::monostate>)
                return "";
            else
                return DBus::Signature<T>::text();
        },
        value);
}

// A missing name and a value of another type both give T{}, so an expectation on a zero, false or
// empty value could not tell them from a real one. The tests below compare with other values.
template <class T> T get(const DBus::Dict& properties, const std::string& name) {
    auto found = properties.find(name);
    const T* held = found == properties.end() ? nullptr : std::get_if<T>(&found->second);
    return held ? *held : T{};
}

// Runs the service and a client on one private bus inside one process. Two loops are in play:
// events carries the real bus traffic and turns only while pumped, while the engine fixture's loop
// keeps the engine's time and moves only when a test advances it. A test calls serveAt first,
// since the engine, menu, control and service do not exist before it.
class ControlServiceTest : public EngineFixture {
  protected:
    EventLoop events;
    // Declared after events, which its constructor takes: members are built in the order of
    // declaration and destroyed in the reverse one.
    StandInBus bus{events, ZELVANE_DBUS_DIR "/bus.conf", ZELVANE_DBUS_DIR "/fake_services.py", "",
                   "org.zelvane.Test"};
    std::unique_ptr<DBus::Connection> client; // a script's own connection
    std::shared_ptr<MenuController> menu;
    std::unique_ptr<RemoteControl> control;
    std::unique_ptr<ControlService> service;
    int activations = 0;
    std::vector<DBus::Dict> heard; // what PropertiesChanged carried, in order
    // Holds the subscription that fills heard.
    Handle listening;

    void SetUp() override {
        // A machine without the bus tools skips these tests, but with CI set in the environment
        // the same lack is a failure, so that they cannot drop out there unnoticed.
        if (!bus.ready()) {
            if (std::getenv("CI")) FAIL() << "the private bus with its fake services did not start";
            GTEST_SKIP() << "no dbus-daemon or python3-dbus";
        }
        // The display gets its name before serveAt makes the engine. SetBrightness addresses it by
        // this name, while the setting is stored under "uuid-1".
        displays.add(1).name = "DELL U2720Q";
        client = std::make_unique<DBus::Connection>(events, bus.address());
        // The client listens before serveAt creates the service, so signals from the service's
        // start are recorded too. A test that counts signals has to clear heard first.
        listening = client->subscribe({RemoteControl::busName, RemoteControl::objectPath,
                                       "org.freedesktop.DBus.Properties", "PropertiesChanged", ""},
                                      [this](DBus::Message& signal) {
                                          std::string interface;
                                          DBus::Dict changed;
                                          // Only the first two of the signal's arguments are read;
                                          // the list of invalidated names is left. The interface
                                          // name is not compared, so a change on another interface
                                          // of this object would count as well.
                                          if (signal.read(interface, changed))
                                              heard.push_back(changed);
                                      });
    }
    // Takes things down against the order of their making: the subscription before its connection,
    // the service before the control it was built on, and these before the engine in the base
    // fixture. GoogleTest also runs this after a skipped SetUp, when the pointers are still null
    // and resetting them does nothing.
    void TearDown() override {
        listening.reset();
        service.reset();
        control.reset();
        menu.reset();
        client.reset();
        EngineFixture::TearDown();
    }

    // Hides the free function of the same name, hence the qualified call. It turns the bus's loop
    // only; the engine's clock stands still meanwhile.
    bool pumpUntil(const std::function<bool()>& condition, int timeoutMs = 30000) {
        return zelvane::testing::pumpUntil(events, condition, timeoutMs);
    }
    void pumpFor(int milliseconds) { runPast(events, milliseconds / 1000.0); }

    // The clock is set before the engine is made, so the engine starts out at the given wall time.
    // The control is built on that engine and the service on that control, which fixes the order
    // of the rest.
    void serveAt(const std::string& wall) {
        loop.advanceTo(at(wall));
        makeEngine();
        menu = MenuController::create(engine, MenuServices{});
        control = std::make_unique<RemoteControl>(engine, loop, [] { return "X11 RandR gamma"; });
        service = std::make_unique<ControlService>(bus.bus(), *control, [this] { ++activations; });
    }

    // A call from the script's connection, the loops run until its reply.
    DBus::Message call(const std::string& interface, const std::string& method,
                       const Arguments& arguments = with()) {
        DBus::Message message =
            client->method(RemoteControl::busName, RemoteControl::objectPath, interface, method);
        arguments(message);
        std::optional<DBus::Message> reply;
        // The handle is kept in a local so that the call stays pending while the loop is pumped.
        // It is declared after reply, which the callback writes to, and is therefore destroyed
        // before it.
        Handle pending = client->call(
            std::move(message), [&](DBus::Message& answer) { reply = std::move(answer); }, 20);
        pumpUntil([&] { return reply.has_value(); }, 20000);
        loop.advance(0); // what the call posted: the properties' news
        // With no answer in time the caller gets an error message instead of an empty optional, so
        // the tests can look at error() in either case.
        return reply ? std::move(*reply) : DBus::Message(DBus::Error{"test", "no reply"});
    }
    DBus::Message control1(const std::string& method, const Arguments& arguments = with()) {
        return call(RemoteControl::interfaceName, method, arguments);
    }
    // An error reply gives an empty dictionary.
    DBus::Dict properties() {
        DBus::Message reply = call("org.freedesktop.DBus.Properties", "GetAll",
                                   with(std::string(RemoteControl::interfaceName)));
        DBus::Dict all;
        if (!reply.error()) reply.read(all);
        return all;
    }
    std::string menuText() {
        // The menu is brought up to date before it is dumped, so the text shows the state after
        // the latest call.
        menu->menuNeedsUpdate();
        std::ostringstream out;
        dump(menu->menu(), "", out);
        return out.str();
    }
    // What /state answers.
    std::string state() {
        NightState night = nightStateProvider(engine)();
        char text[64];
        std::snprintf(text, sizeof text, "level %.3f%s", night.level,
                      night.paused ? ", paused" : "");
        return text;
    }
    // Read from the file, not from the engine, so expectations on it cover what was really
    // written.
    std::string stored() { return readText(store->settingsPath()); }
};

// Stored instants are whole seconds.
bool near(std::optional<Instant> stored, Instant expected) {
    // The planned sunrise can carry a fraction that storing drops: 12.7 seconds kept as 12 differs
    // by 0.7 and passes. No stored instant at all is false.
    return stored && std::fabs(secondsBetween(*stored, expected)) < 1;
}

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

} // namespace

TEST_F(ControlServiceTest, EachMethodDoesWhatTheMenusItemDoes) {
    serveAt("2026-10-17 21:40");
    const struct {
        const char* method;
        Arguments arguments;
        // Runs on the decoded settings after the call, not when the table is built, so a row that
        // asks the engine for its sunrise sees the plan of that moment.
        std::function<bool(const Settings&)> stored;
        const char* state; // as /state answers
        // Each of these must occur somewhere in the dumped menu; their order and the lines between
        // are not checked.
        std::vector<std::string> menu;
    } cases[] = {
        {"Pause",
         with(60u),
         [this](auto& s) { return s.pausedUntil == at("2026-10-17 22:40"); },
         "level 1.167, paused",
         {"Off until 22:40  (grey)\n", "Turn back on\n"}},
        {"Resume",
         with(),
         [](auto& s) { return !s.pausedUntil; },
         "level 1.167",
         {"Turn off for an hour\n", "Turn off until morning\n"}},
        {"PauseUntilMorning",
         with(),
         [this](auto& s) { return near(s.pausedUntil, engine->snapshot()->plan.sunrise); },
         "level 1.167, paused",
         {"Off until 08:28  (grey)\n"}},
        {"Toggle",
         with(),
         [](auto& s) { return !s.pausedUntil; },
         "level 1.167",
         {"Turn off for an hour\n"}},
        {"Toggle",
         with(),
         [this](auto& s) { return near(s.pausedUntil, engine->snapshot()->plan.sunrise); },
         "level 1.167, paused",
         {"Off until 08:28  (grey)\n"}},
        {"Toggle", with(), [](auto& s) { return !s.pausedUntil; }, "level 1.167", {"Turn off"}},
        {"SetWarmth",
         with(std::string("strong")),
         [](auto& s) { return s.warmth == Warmth::strong; },
         "level 1.167",
         {"    [x] Strong (night 1500K)\n"}},
        {"SetBedtime",
         with(std::string("22:00")),
         [](auto& s) { return s.bedtimeOverride == 1320; },
         "level 2.333",
         {"    [x] 22:00\n", "bedtime 22:00"}},
        {"SetBedtime",
         with(std::string("auto")),
         [](auto& s) { return !s.bedtimeOverride; },
         "level 1.167",
         {"    [x] Automatic - 23:30 (default for now)\n"}},
        {"SetBrightness",
         with(std::string("DELL U2720Q"), 0.5),
         [](auto& s) { return s.displayBrightness.at("uuid-1") == 0.5; },
         "level 1.167",
         {"    [slider] DELL U2720Q 50%\n"}},
        {"SetLocation",
         with(std::string("59.33,18.07")), // Stockholm: the sun has set an hour earlier
         [](auto& s) {
             // Latitude comes first, as in the text sent. The comparison is exact, so storing and
             // reading back must keep both numbers unchanged.
             return s.locationOverride == Coordinates{59.33, 18.07};
         },
         "level 1.167",
         {"Sunset 17:34, bedtime 23:30, sunrise 07:32 (set by you)  (grey)\n"}},
        {"SetLocation",
         with(std::string("auto")),
         [](auto& s) { return !s.locationOverride; },
         "level 1.167",
         {"Sunset 19:31, bedtime 23:30, sunrise 08:28  (grey)\n"}},
        {"Preview",
         with(),
         [](auto&) { return true; },
         "level 1.167",
         {"Previewing tonight  (grey)\n", "Preview tonight  (grey)\n"}},
    };
    // The rows share one engine and build on each other, so their order matters: Toggle ends the
    // pause PauseUntilMorning began, the next Toggle starts one until sunrise, and the third ends
    // that. The level stays 1.167 through a pause; it rises to 2.333 when bedtime moves from 23:30
    // to 22:00, stored as 22 * 60 = 1320 minutes, and falls back with "auto".
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        DBus::Message reply = control1(c.method, c.arguments);
        // Stops the test at the first refused call, since later rows rely on the state this one
        // leaves.
        ASSERT_FALSE(reply.error()) << reply.error()->message;
        Settings onDisk = StoredForm::decodeSettings(stored()).value_or(Settings{});
        EXPECT_TRUE(c.stored(onDisk)) << stored();
        EXPECT_EQ(state(), c.state);
        std::string shown = menuText();
        for (const std::string& line : c.menu)
            EXPECT_TRUE(has(shown, line)) << line << " in\n" << shown;
    }
}

TEST_F(ControlServiceTest, ABadArgumentIsInvalidArgsAndChangesNothing) {
    serveAt("2026-10-17 21:40");
    // One valid change comes first, so that there are written settings for the refused calls to
    // leave alone.
    control1("SetWarmth", with(std::string("gentle")));
    std::string before = stored();
    DBus::Dict shown = properties();
    // Hides the fixture's member of the same name. The string serves both as the interface to call
    // and as the argument that Get and Set take.
    const std::string control = RemoteControl::interfaceName;
    const struct {
        std::string interface;
        const char* method;
        Arguments arguments;
        // The last part of the error's name; the loop puts the common D-Bus prefix before it.
        const char* error;
    } cases[] = {
        {control, "Pause", with(0u), "InvalidArgs"},
        {control, "Pause", with(60), "InvalidArgs"}, // an int32, not a uint32
        {control, "Pause", with(60u, 1u), "InvalidArgs"},
        {control, "SetWarmth", with(std::string("blue")), "InvalidArgs"},
        {control, "SetBedtime", with(std::string("20:15")), "InvalidArgs"},
        {control, "SetBrightness", with(std::string("DELL U2720Q"), 1.5), "InvalidArgs"},
        {control, "SetBrightness", with(std::string("DELL U2720Q"), std::vector<std::string>{}),
         "InvalidArgs"},
        {control, "SetLocation", with(std::string("52.52;13.40")), "InvalidArgs"},
        {control, "SetLocation", with(std::string("-95,13.4")), "InvalidArgs"},
        {control, "Shutdown", with(), "UnknownMethod"},
        {"org.freedesktop.DBus.Properties", "Set",
         with(control, std::string("Paused"), DBus::Variant(true)), "PropertyReadOnly"},
        {"org.freedesktop.DBus.Properties", "Get", with(control, std::string("Colour")),
         "UnknownProperty"},
        {"org.zelvane.Nothing", "Pause", with(60u), "UnknownInterface"},
    };
    for (const auto& c : cases) {
        DBus::Message reply = call(c.interface, c.method, c.arguments);
        std::optional<DBus::Error> error = reply.error();
        ASSERT_TRUE(error) << c.method;
        EXPECT_EQ(error->name, std::string("org.freedesktop.DBus.Error.") + c.error) << c.method;
        EXPECT_FALSE(error->message.empty()) << c.method;
    }
    // Compares the whole file as text and then every property served, so a side effect outside the
    // refused setting would show as well.
    EXPECT_EQ(stored(), before);
    EXPECT_EQ(properties(), shown);
    EXPECT_TRUE(heard.size() <= 1) << heard.size(); // the warmth, and nothing after it
}

TEST_F(ControlServiceTest, PropertiesChangedArrivesOncePerChangeNotPerFrame) {
    serveAt("2026-10-17 21:40");
    engine->start();
    // Lets the engine's start settle and the signals it causes arrive, so that clearing heard
    // below makes the count begin with the pause. It also moves the clock to 21:40:02.
    loop.advance(2);
    pumpFor(200);
    heard.clear();

    // The pause glides to the day over a second and a half of frames: one signal, sent once
    // the command's tick is done.
    ASSERT_FALSE(control1("Pause", with(60u)).error());
    // Makes sure there really is a glide; without frames the count of one signal would prove
    // nothing.
    ASSERT_TRUE(engine->isAnimating());
    loop.advance(2);
    ASSERT_FALSE(engine->isAnimating());
    pumpUntil([&] { return !heard.empty(); }, 20000);
    pumpFor(200); // a second one would arrive meanwhile
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(get<bool>(heard[0], "Paused"), true);
    EXPECT_EQ(get<std::uint32_t>(heard[0], "Temperature"), 6500u);
    // The hour runs from 21:40:02, after the two seconds advanced above, so it ends at 22:40:02.
    // The two seconds advanced after the command do not shift it.
    EXPECT_EQ(get<std::int64_t>(heard[0], "PausedUntil"),
              std::llround(secondsSince1970(at("2026-10-17 22:40:02"))));
    EXPECT_FALSE(heard[0].count("Sunset")); // only what changed
    // What the signals told adds up to what Get tells.
    control1("SetBedtime", with(std::string("22:30")));
    pumpUntil([&] { return heard.size() == 2; }, 20000);
    EXPECT_EQ(get<std::string>(heard[1], "Bedtime"), "22:30");
    EXPECT_EQ(get<std::string>(heard[1], "BedtimeSource"), "fixed");
    EXPECT_EQ(get<std::string>(properties(), "Bedtime"), "22:30");
    // The other tests never start the engine; this one does, so it shuts it down before the
    // fixture is taken apart.
    engine->shutdown();
}

TEST_F(ControlServiceTest, ItIntrospectsAsTheShippedDescriptionAndActivatesTheWindow) {
    serveAt("2026-10-17 21:40");
    std::string served;
    call("org.freedesktop.DBus.Introspectable", "Introspect").read(served);
    std::string shipped = *readFile(ZELVANE_CONTROL_XML);
    // Cuts out one interface, from its opening tag up to but not including the closing one. A name
    // that is not found gives an empty string.
    auto interface = [](const std::string& xml, const std::string& name) {
        size_t from = xml.find("<interface name=\"" + name + "\">");
        size_t to = xml.find("</interface>", from);
        return from == std::string::npos ? std::string() : xml.substr(from, to - from);
    };
    // Two missing interfaces would compare equal as empty strings, so the shipped one must be
    // there first. The comparison after it is of plain text, where spacing and order count too.
    ASSERT_FALSE(interface(shipped, RemoteControl::interfaceName).empty());
    EXPECT_EQ(interface(served, RemoteControl::interfaceName),
              interface(shipped, RemoteControl::interfaceName));
    EXPECT_TRUE(has(interface(served, "org.zelvane.Zelvane"), "<method name=\"Activate\"/>"));
    // Every property the description names is served with the type it gives.
    DBus::Dict all = properties();
    EXPECT_EQ(all.size(), 11u);
    // Five of the eleven properties, one for each of the signatures d, u, b, x and s. Only the
    // first entry spells out std::pair: it fixes the element type that the bare braces after it
    // convert to.
    for (auto [name, type] : {std::pair{"Level", "d"},
                              {"Temperature", "u"},
                              {"Paused", "b"},
                              {"PausedUntil", "x"},
                              {"Phase", "s"}}) {
        EXPECT_TRUE(has(interface(shipped, RemoteControl::interfaceName),
                        std::string("<property name=\"") + name + "\" type=\"" + type + "\""))
            << name;
        EXPECT_EQ(typeOf(all[name]), type) << name;
    }
    EXPECT_EQ(get<std::string>(all, "Phase"), "before bed");

    // The way back where no panel exists: a second start asks for the window.
    EXPECT_FALSE(call("org.zelvane.Zelvane", "Activate").error());
    // Raised by the callback that serveAt hands to the service; exactly one call must have reached
    // it.
    EXPECT_EQ(activations, 1);
    EXPECT_FALSE(call("org.freedesktop.DBus.Peer", "Ping").error());

    // Quitting gives the name back: that is how a bar's client learns of it.
    EXPECT_TRUE(service->ownsName());
    service.reset();
    // The client and the bus stay up here, so it is the end of the service alone that frees the
    // name. The loop is pumped until the bus reports no owner.
    EXPECT_TRUE(pumpUntil([&] { return !bus.hasOwner(RemoteControl::busName); }, 20000));
}
