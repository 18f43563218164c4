// The interface for scripts and status bars, without any toolkit: its properties beside the
// menu's lines, its arguments' checks and when it tells of a change.
#include "EngineFixture.hpp"
#include "MenuController.hpp"
#include "RemoteControl.hpp"

#include <cmath>

using namespace zelvane;
using namespace zelvane::testing;

namespace {

// Builds the engine, the menu and the control over one simulated loop, so a test can set the
// control's answers beside the menu's text. Each message the control sends about changed
// properties is kept in told, in order of arrival.
class RemoteControlTest : public EngineFixture {
  protected:
    std::shared_ptr<MenuController> menu;
    std::unique_ptr<RemoteControl> control;
    std::vector<BusProperties> told;

    void SetUp() override { displays.add(1).name = "DELL U2720Q"; }
    // The control and the menu were built on the engine, so both are released before the base
    // fixture's teardown.
    void TearDown() override {
        control.reset();
        menu.reset();
        EngineFixture::TearDown();
    }
    // Moves the clock first, so that the engine is made at the given wall time. The callback is
    // attached after construction, and the engine is not started here: a test that needs ticks and
    // glides calls start() itself.
    RemoteControl& controlAt(const std::string& wall) {
        loop.advanceTo(at(wall));
        makeEngine();
        menu = MenuController::create(engine, MenuServices{});
        control = std::make_unique<RemoteControl>(engine, loop, [] { return "X11 RandR gamma"; });
        control->onPropertiesChanged = [this](const BusProperties& changed) {
            told.push_back(changed);
        };
        return *control;
    }
    // The part of the person's line before the bedtime.
    std::string lookPart() {
        // "Before bed - 3300K, 98% brightness; bedtime 23:30 (default)" gives "Before bed - 3300K,
        // 98% brightness". A line without a semicolon comes back whole, because find then returns
        // npos.
        std::string line = statusLine(control->state(), calendar);
        return line.substr(0, line.find(';'));
    }
};

} // namespace

TEST_F(RemoteControlTest, PropertiesAreWhatTheMenuShows) {
    controlAt("2026-10-17 21:40");
    ControlState state = control->state();
    // The expected level is 1 + 600/3600, about 1.1667. It is computed in floating point, hence
    // the tolerance.
    EXPECT_NEAR(state.level, 1 + 600 / 3600.0, 1e-9);
    // The temperature is told in whole kelvins, rounded from the engine's value, while the
    // brightness goes through unrounded; the 98% further down is only the status line's wording.
    EXPECT_EQ(state.temperature, std::lround(engine->snapshot()->look.kelvin));
    EXPECT_EQ(state.brightness, engine->snapshot()->look.brightness);
    EXPECT_EQ(state.phase, "before bed");
    EXPECT_FALSE(state.paused);
    EXPECT_EQ(state.pausedUntil, 0);
    EXPECT_EQ(menu->timesText(), "Sunset " + state.sunset + ", bedtime " + state.bedtime +
                                     ", sunrise " + state.sunrise);
    EXPECT_EQ(state.bedtimeSource, "default");
    EXPECT_EQ(state.backend, "X11 RandR gamma");
    EXPECT_EQ(lookPart(), menu->statusText());
    EXPECT_EQ(statusLine(state, calendar),
              "Before bed - 3300K, 98% brightness; bedtime 23:30 (default)");

    // Paused, the screens get the day; the level stays the curve's, as the browser reads it.
    control->pause(60);
    state = control->state();
    EXPECT_TRUE(state.paused);
    // The end of a pause is told in whole seconds since 1970, and as 0 when there is none. Pausing
    // at 21:40 for 60 minutes gives 22:40.
    EXPECT_EQ(state.pausedUntil, std::llround(secondsSince1970(at("2026-10-17 22:40"))));
    EXPECT_EQ(state.temperature, 6500u);
    EXPECT_EQ(state.brightness, 1.0);
    EXPECT_NEAR(state.level, 1 + 600 / 3600.0, 1e-9);
    EXPECT_EQ(lookPart(), menu->statusText());
    EXPECT_EQ(lookPart(), "Off until 22:40");

    control->resume();
    control->setBedtime("23:00");
    EXPECT_EQ(control->state().bedtimeSource, "fixed");

    // The properties by name and back.
    BusProperties named = busProperties(state);
    // The state used here was taken during the pause, before resume and setBedtime, so the round
    // trip also carries a true Paused and a nonzero PausedUntil.
    ASSERT_EQ(named.size(), 11u);
    EXPECT_EQ(named.front(), (std::pair<std::string, BusValue>{"Level", state.level}));
    EXPECT_EQ(named.back().first, "Backend");
    ControlState back;
    applyBusProperties(back, named);
    EXPECT_EQ(back, state);
    // A value of the wrong type and an unknown name are both skipped, so the state stays as it
    // was.
    applyBusProperties(back, {{"Temperature", std::string("hot")}, {"Colour", true}});
    EXPECT_EQ(back, state);
}

TEST_F(RemoteControlTest, ABadArgumentIsRefusedAndChangesNothing) {
    controlAt("2026-10-17 21:40");
    // The pause gives the refused Resume something it could wrongly undo. The file and the state
    // are read after the loop has run, and no time passes from there on, so both can be compared
    // exactly at the end.
    control->pause(60);
    loop.advance(2);
    std::string stored = readText(store->settingsPath());
    ControlState before = control->state();
    const char* unknown = "org.freedesktop.DBus.Error.UnknownMethod";
    // Types count as well as values: 60 is a fair pause as uint32 but is refused as int64. The
    // pauses tried lie just outside the range, at 0 and at longestPause + 1. Names are
    // case-sensitive, so "Strong" and "Auto" fail.
    const struct {
        const char* method;
        std::vector<BusValue> arguments;
        const char* error;
    } cases[] = {
        {"Pause", {std::uint32_t(0)}, invalidArgs},
        {"Pause", {std::uint32_t(RemoteControl::longestPause + 1)}, invalidArgs},
        {"Pause", {std::int64_t(60)}, invalidArgs},
        {"Pause", {}, invalidArgs},
        {"Resume", {true}, invalidArgs},
        {"SetWarmth", {std::string("Strong")}, invalidArgs},
        {"SetWarmth", {std::string("")}, invalidArgs},
        {"SetBedtime", {std::string("20:00")}, invalidArgs}, // not one of the menu's times
        {"SetBedtime", {std::string("23:00:00")}, invalidArgs},
        {"SetBedtime", {std::string("Auto")}, invalidArgs},
        {"SetBrightness", {std::string("LG"), 0.5}, invalidArgs},
        {"SetBrightness", {std::string("DELL U2720Q"), 0.2}, invalidArgs},
        {"SetBrightness", {std::string("DELL U2720Q"), std::nan("")}, invalidArgs},
        {"SetBrightness", {std::string("DELL U2720Q"), INFINITY}, invalidArgs},
        {"SetBrightness", {std::string("DELL U2720Q")}, invalidArgs},
        {"SetLocation", {std::string("95,10")}, invalidArgs},
        {"SetLocation", {std::string("Berlin")}, invalidArgs},
        {"Quit", {}, unknown},
        {"Activate", {}, unknown}, // of the other interface
    };
    for (const auto& c : cases) {
        BusResult result = control->call(c.method, c.arguments);
        // A filled result carries the error. The loop must stop if it is empty, since the next
        // lines dereference it.
        ASSERT_TRUE(result) << c.method;
        EXPECT_EQ(result->name, c.error) << c.method;
        EXPECT_FALSE(result->message.empty()) << c.method;
    }
    EXPECT_EQ(readText(store->settingsPath()), stored);
    EXPECT_EQ(control->state(), before);
    // What is refused is said plainly.
    EXPECT_EQ(control->setBedtime("20:00")->message,
              "bedtime is auto or one of the menu's times (21:00, 21:30, 22:00, 22:30, 23:00, "
              "23:30, 00:00, 00:30, 01:00, 01:30, 02:00), not '20:00'");
    EXPECT_EQ(control->setBrightness("LG", 0.5)->message,
              "no display is named 'LG' (online: DELL U2720Q)");
}

TEST_F(RemoteControlTest, PlacesAreDecimalDegreesOnTheEarth) {
    // The limits themselves are valid: 90 and -180 pass, 90.5 and -180.01 do not. Spaces around a
    // number and a leading plus are accepted, but exponents, hex, nan, inf and a point without
    // digits on both sides are not, though strtod would read them.
    const struct {
        const char* text;
        std::optional<Coordinates> place;
        bool offTheEarth;
    } cases[] = {
        {"52.52,13.405", Coordinates{52.52, 13.405}, false},
        {" -33.87 , 151.21 ", Coordinates{-33.87, 151.21}, false},
        {"+90,-180", Coordinates{90, -180}, false},
        {"0,0", Coordinates{0, 0}, false},
        {"90.5,0", std::nullopt, true},
        {"0,-180.01", std::nullopt, true},
        {"-91,200", std::nullopt, true},
        {"52.52", std::nullopt, false},
        {"52.52,13.405,1", std::nullopt, false},
        {"52,52;13", std::nullopt, false},
        {"north,east", std::nullopt, false},
        {"1e1,2", std::nullopt, false},
        {"0x10,1", std::nullopt, false},
        {"nan,0", std::nullopt, false},
        {"inf,0", std::nullopt, false},
        {"52.,13", std::nullopt, false},
        {".5,13", std::nullopt, false},
        {"52,13 N", std::nullopt, false},
        {"", std::nullopt, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ControlArguments::parsePlace(c.text), c.place) << c.text;
        // Only refused texts need a message. Comparing the two booleans checks both directions: an
        // out-of-range place must be called off the Earth, and a malformed one must not.
        if (c.place) continue;
        std::string refused = ControlArguments::placeRefused(c.text);
        EXPECT_EQ(refused.find("is not on the Earth") != std::string::npos, c.offTheEarth)
            << c.text << ": " << refused;
    }
}

TEST_F(RemoteControlTest, ChangesAreToldOnceEachAndNeverPerFrame) {
    controlAt("2026-10-17 21:40");
    engine->start();
    loop.advance(2); // the opening glide
    told.clear();

    // A pause glides to the day over 90 frames: one message, with what changed.
    control->pause(60);
    // Runs the work already due without moving the clock, so the message has to come before the
    // glide is over.
    loop.advance(0);
    ASSERT_EQ(told.size(), 1u);
    std::vector<std::string> names;
    for (auto& [name, value] : told[0])
        names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"Level", "Temperature", "Brightness", "Paused",
                                               "PausedUntil"}));
    EXPECT_TRUE(engine->isAnimating());
    loop.advance(2);
    EXPECT_FALSE(engine->isAnimating());
    EXPECT_EQ(told.size(), 1u);

    // Over a dusk, with the night's glides after each preview and resume: never more than
    // one message per tick, none empty, and none that repeats what was told before it.
    control->resume();
    loop.advance(0);
    // The starting point for the replay below, taken once the resume has been told. Clearing told
    // afterwards leaves just the messages that follow this state.
    ControlState state = control->state();
    told.clear();
    int ticks = 0;
    Handle counting = engine->observe([&] { ++ticks; });
    for (int minute = 0; minute < 90; ++minute) {
        // Previews start at minutes 0, 30 and 60.
        if (minute % 30 == 0) control->preview();
        loop.advance(60);
    }
    EXPECT_GT(told.size(), 20u); // the level rises all the while
    EXPECT_LE(told.size(), size_t(ticks));
    // Replays the messages one after another on the last known state. Each must alter it, so a
    // message that is not empty but repeats known values fails too.
    for (const BusProperties& changed : told) {
        ASSERT_FALSE(changed.empty());
        ControlState next = state;
        applyBusProperties(next, changed);
        EXPECT_NE(next, state);
        state = next;
    }
    engine->shutdown();
}
