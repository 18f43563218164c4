// The menu model, without any toolkit.
#include "EngineFixture.hpp"
#include "MenuController.hpp"

#include <algorithm>
#include <sstream>

using namespace zelvane;
using namespace zelvane::testing;

// Runs a real MenuController on the fixture's engine, with virtual time and fake displays, and
// reads the menu back as text or as items. A test first puts displays, settings and fakes in
// place, then calls menuAt, which builds the engine and the controller and opens the menu once.
// Changes made later reach the status line by themselves, but items that come or go need another
// menuNeedsUpdate. The controller has to be released before the engine.
class MenuTest : public EngineFixture {
  protected:
    FakeAutostart autostart;
    // Counted up by the callbacks that menuAt hands to the controller, so a test can tell whether
    // an action got through.
    int quits = 0, setups = 0;
    std::shared_ptr<MenuController> controller;

    // The first display exists before any engine is made. Its slider is found as brightness.1, and
    // its stored factor under uuid-1.
    void SetUp() override { displays.add(1).name = "DELL U2720Q"; }
    void TearDown() override {
        // The controller goes while the engine and the autostart fake it was given still exist;
        // the base class cleans up after that.
        controller.reset();
        EngineFixture::TearDown();
    }

    // Time moves first, so the engine is made at the wanted moment. A second call in the same test
    // replaces both engine and controller, but its time must be later, as the tests only move the
    // loop forward.
    MenuController& menuAt(const std::string& wall) {
        loop.advanceTo(at(wall));
        makeEngine();
        controller = MenuController::create(
            engine, MenuServices{&autostart, [this] { ++setups; }, [this] { ++quits; }});
        // Stands for the user opening the menu.
        controller->menuNeedsUpdate();
        return *controller;
    }
    std::string dumped() {
        std::ostringstream out;
        dump(controller->menu(), "", out);
        return out.str();
    }
    // Tests index into these lines: 0 is the status, 1 the times, 2 a separator, and 3 the first
    // item for switching off.
    std::vector<std::string> lines() {
        std::vector<std::string> result;
        std::istringstream in(dumped());
        for (std::string line; std::getline(in, line);)
            result.push_back(line);
        return result;
    }
    // Searches depth first, each item before its submenu, and returns the first exact title. A
    // null menu means the controller's top level; the recursion passes a real address, so an empty
    // submenu does not start over. The result points into the controller's menu, so look it up
    // again after a rebuild.
    const MenuItem* item(const std::string& text, const Menu* in = nullptr) {
        for (const MenuItem& entry : in ? *in : controller->menu()) {
            if (entry.title == text) return &entry;
            if (const MenuItem* found = item(text, &entry.submenu)) return found;
        }
        return nullptr;
    }
    // As a view does when the user chooses the item.
    void choose(const std::string& text) {
        const MenuItem* entry = item(text);
        // A failed ASSERT leaves only this helper; the calling test is marked as failed but runs
        // on.
        ASSERT_TRUE(entry) << text;
        ASSERT_TRUE(entry->action) << text;
        // The action may change settings and so the menu that owns the entry. The copy keeps the
        // running function and its argument alive whatever happens to the original.
        MenuItem copy = *entry;
        copy.action(copy);
    }
};

TEST_F(MenuTest, WholeMenuOnAnEveningWithDefaults) {
    menuAt("2026-10-17 21:40");
    // In a dump, [x] in front marks a checked item, (grey) at the end a disabled one, and four
    // spaces a level of submenu. The bedtimes run in half hours across midnight, from 21:00 to
    // 02:00.
    EXPECT_EQ(dumped(), "Before bed - 3300K, 98% brightness  (grey)\n"
                        "Sunset 19:31, bedtime 23:30, sunrise 08:28  (grey)\n"
                        "-----\n"
                        "Turn off for an hour\n"
                        "Turn off until morning\n"
                        "Preview tonight\n"
                        "-----\n"
                        "Warmth\n"
                        "    Gentle (night 2700K)\n"
                        "    [x] Medium (night 1900K)\n"
                        "    Strong (night 1500K)\n"
                        "Bedtime\n"
                        "    [x] Automatic - 23:30 (default for now)\n"
                        "    -----\n"
                        "    21:00\n    21:30\n    22:00\n    22:30\n    23:00\n    23:30\n"
                        "    00:00\n    00:30\n    01:00\n    01:30\n    02:00\n"
                        "Brightness\n"
                        "    [slider] DELL U2720Q 100%\n"
                        "-----\n"
                        "[x] Dark mode after sunset\n"
                        "[x] Dim keyboard at night\n"
                        "Open at login\n"
                        "-----\n"
                        "Set up Comet extension\u2026\n"
                        "Allow location for exact sunset\n"
                        "-----\n"
                        "Quit Zelvane\n");
    EXPECT_EQ(controller->symbolName(), "sunset");
    EXPECT_EQ(item("Quit Zelvane")->shortcut, "q");
}

TEST_F(MenuTest, PauseAndPreviewChangeTheTopOfTheMenu) {
    menuAt("2026-10-17 21:40");
    engine->pause(at("2026-10-17 22:40"));
    controller->menuNeedsUpdate();
    EXPECT_EQ(lines()[0], "Off until 22:40  (grey)");
    EXPECT_EQ(lines()[3], "Turn back on");
    EXPECT_EQ(lines()[4], "Preview tonight");
    EXPECT_EQ(controller->symbolName(), "pause.circle");

    // The two indicators rank differently: the text names the preview, while the symbol keeps
    // showing the pause. Only after resume does the symbol change to the preview's.
    engine->preview(); // a pause in force while previewing
    controller->menuNeedsUpdate();
    EXPECT_EQ(lines()[0], "Previewing tonight  (grey)");
    EXPECT_EQ(lines()[4], "Preview tonight  (grey)");
    EXPECT_EQ(controller->symbolName(), "pause.circle");
    engine->resume();
    EXPECT_EQ(controller->symbolName(), "moon.stars");
}

TEST_F(MenuTest, AnOpenMenuFollowsTheEngine) {
    menuAt("2026-10-17 21:40");
    engine->pause(at("2026-10-17 22:40")); // the engine calls onChange after its tick
    // No menuNeedsUpdate was called here: the status line of the menu already built is changed in
    // place.
    EXPECT_EQ(lines()[0], "Off until 22:40  (grey)");
    EXPECT_EQ(lines()[3], "Turn off for an hour"); // the rest waits for the next opening
    EXPECT_EQ(controller->symbolName(), "pause.circle");
}

TEST_F(MenuTest, StatusLineRoundsKelvinAndShowsBrightnessBelowFullOnly) {
    menuAt("2026-10-17 15:00");
    // Kelvin is rounded to the nearest hundred, so 3449 gives 3400 and 3450 gives 3500. Brightness
    // is judged after rounding to whole percent: 0.995 counts as full and is left out, 0.994 shows
    // as 99%.
    struct Case {
        Look look;
        const char* text;
    } cases[] = {
        {{3449, 1.0}, "Day - 3400K"},
        {{3450, 0.995}, "Day - 3500K"},
        {{6500, 0.994}, "Day - 6500K, 99% brightness"},
        {{1900, 0.75}, "Day - 1900K, 75% brightness"},
    };
    for (const Case& c : cases) {
        // Only the look is replaced in a copy of the current snapshot, so the phase stays Day for
        // every case.
        Snapshot snapshot = *engine->snapshot();
        snapshot.look = c.look;
        engine->setSnapshot(snapshot);
        EXPECT_EQ(controller->statusText(), c.text);
    }
}

TEST_F(MenuTest, ADesktopNightLightNamesTheDesktopAndHasNoSliders) {
    FakeNightLight nightLight;
    // Has to be set before menuAt makes the engine.
    output = &nightLight;
    menuAt("2026-10-17 21:40");
    auto all = lines();
    // The same moment shows 98% brightness on tinted screens; through the night light only the
    // colour is named.
    EXPECT_EQ(all[0], "Before bed - 3300K through GNOME's night light  (grey)");
    auto brightness = std::find(all.begin(), all.end(), "Brightness");
    ASSERT_NE(brightness, all.end());
    // The separator right after this note shows that it is the submenu's only row.
    EXPECT_EQ(*(brightness + 1), "    Not available with GNOME's night light  (grey)");
    EXPECT_EQ(*(brightness + 2), "-----");
    nightLight.takenBack = true; // the user changed it in the desktop's settings
    EXPECT_EQ(controller->statusText(), "Night light left to GNOME (changed in its settings)");
    // The night light is a local and is destroyed when the test body ends, before TearDown runs.
    // Both users of it are therefore released here, in the same order as in TearDown.
    controller.reset();
    engine.reset(); // before the night light goes
}

// What the desktop shows comes first: its own pause, or the user's choice, over our pause.
TEST_F(MenuTest, TheStatusOfADesktopNightLightSaysWhatTheScreensShow) {
    FakeNightLight nightLight;
    output = &nightLight;
    menuAt("2026-10-17 21:40");
    // left means the user took the night light back, paused is our own pause, and pause is the
    // desktop's. The third case sets the first two together, and the user's choice wins.
    struct Case {
        bool left, paused;
        std::optional<std::string> pause;
        const char* text;
        bool tints = true;
    } cases[] = {
        {false, false, std::nullopt, "Screens can't be tinted on this desktop", false},
        {false, false, "until tomorrow", "Off until tomorrow (GNOME)"},
        {true, true, std::nullopt, "Night light left to GNOME (changed in its settings)"},
        {false, true, std::nullopt, "Off until 22:40"},
    };
    for (const Case& c : cases) {
        nightLight.takenBack = c.left;
        nightLight.pause = c.pause;
        nightLight.tints = c.tints;
        if (c.paused)
            engine->pause(engine->now() + 3600);
        else
            engine->resume();
        EXPECT_EQ(controller->statusText(), c.text);
    }
    nightLight.pause.reset();
    // Our pause from the last case is still in force, and the item for tinting again is offered
    // all the same.
    nightLight.takenBack = true;
    controller->menuNeedsUpdate();
    choose("Tint with Zelvane again");
    EXPECT_EQ(nightLight.takeBacks, 1);
    controller.reset();
    engine.reset();
}

TEST_F(MenuTest, BedtimeChecksFollowTheOverrideAndTheHistory) {
    // The override counts minutes after midnight. 0 is midnight and differs from no override,
    // which marks Automatic. 1200 is 20:00, earlier than the first row at 21:00, so no row is
    // marked.
    struct Case {
        std::optional<std::int64_t> override;
        const char* checked;
    } cases[] = {{std::nullopt, "    [x] Automatic - 23:30 (default for now)"},
                 {0, "    [x] 00:00"},
                 {1200, nullptr}};
    for (const Case& c : cases) {
        settle([&](Settings& s) { s.bedtimeOverride = c.override; });
        menuAt("2026-10-17 15:00");
        auto all = lines();
        // Marks outside submenus lack the four spaces. The warmth rows have them but contain
        // "night " in their titles, so they are excluded and only bedtime marks are counted.
        long marks = std::count_if(all.begin(), all.end(), [](const std::string& line) {
            return line.rfind("    [x] ", 0) == 0 && line.find("night ") == std::string::npos;
        });
        EXPECT_EQ(marks, c.checked ? 1 : 0);
        if (c.checked) {
            EXPECT_NE(std::find(all.begin(), all.end(), c.checked), all.end());
        }
    }
    std::vector<SleepNight> nights;
    // Days 4 to 15 make twelve nights, each from 23:45 to eight hours later (28800 s); the title
    // below must give both the 23:45 and the 12.
    for (int day = 4; day <= 15; ++day) {
        Instant asleep =
            at("2026-10-" + std::string(day < 10 ? "0" : "") + std::to_string(day) + " 23:45");
        nights.push_back({SleepLog::nightKey(asleep, calendar), asleep, asleep + 28800.0});
    }
    store->saveHistory(nights);
    // The loop's last case left an override of 1200, which would keep the mark off Automatic.
    settle([](Settings& s) { s.bedtimeOverride.reset(); });
    menuAt("2026-10-17 15:00");
    EXPECT_EQ(lines()[12], "    [x] Automatic - 23:45 (from your last 12 nights)");
}

TEST_F(MenuTest, SlidersShowTheStoredFactorWithinRange) {
    displays.add(2).builtin = true;
    displays.add(3);
    // Display 1 has a factor below the range and shows 30%, display 2 one above it and shows 100%,
    // and display 3 has none stored and shows 100%. The three titles also cover a display with a
    // name, a built-in one and one with neither.
    settle([](Settings& s) { s.displayBrightness = {{"uuid-1", 0.2}, {"uuid-2", 1.4}}; });
    menuAt("2026-10-17 15:00");
    auto all = lines();
    auto brightness = std::find(all.begin(), all.end(), "Brightness");
    ASSERT_NE(brightness, all.end());
    EXPECT_EQ(brightness[1], "    [slider] DELL U2720Q 30%");
    EXPECT_EQ(brightness[2], "    [slider] Built-in display 100%");
    EXPECT_EQ(brightness[3], "    [slider] Display 3 100%");
}

TEST_F(MenuTest, OptionalItemsFollowTheKeyboardAndTheLocation) {
    withKeyboard = false;
    // With a location saved there is no reason to ask for permission, so that item is missing.
    settle([&](Settings& s) { s.location = SavedLocation{40.4, -3.7, at("2026-10-17 12:00")}; });
    autostart.on = true;
    menuAt("2026-10-17 15:00");
    std::string text = dumped();
    EXPECT_EQ(text.find("Dim keyboard"), std::string::npos);
    EXPECT_EQ(text.find("Allow location"), std::string::npos);
    EXPECT_NE(text.find("[x] Open at login\n"), std::string::npos);
}

TEST_F(MenuTest, APlaceTheUserSetIsNamedInTheTimesLine) {
    settle([&](Settings& s) { s.locationOverride = Coordinates{59.33, 18.07}; });
    menuAt("2026-10-17 15:00");
    // The note about the place belongs to the title, so it comes before the mark for a disabled
    // item.
    EXPECT_TRUE(lines()[1].ends_with(" (set by you)  (grey)")) << lines()[1];
    EXPECT_EQ(dumped().find("Allow location"), std::string::npos); // the service is not used
}

TEST_F(MenuTest, ACopyThatCannotOpenAtLoginSaysWhy) {
    // The item stays in the menu, disabled and with the reason in its title.
    autostart.installed = false;
    menuAt("2026-10-17 15:00");
    auto all = lines();
    EXPECT_NE(std::find(all.begin(), all.end(), "Open at login (needs an installed copy)  (grey)"),
              all.end())
        << dumped();
}

TEST_F(MenuTest, ActionsReachTheirCommands) {
    menuAt("2026-10-17 21:40");
    choose("Strong (night 1500K)");
    EXPECT_EQ(store->settings().warmth, Warmth::strong);
    choose("00:30");
    EXPECT_EQ(store->settings().bedtimeOverride, 30);
    controller->menuNeedsUpdate();
    choose("Automatic - 23:30 (default for now)");
    EXPECT_FALSE(store->settings().bedtimeOverride);
    controller->menuNeedsUpdate();
    choose("00:00");
    // Choosing midnight must store 0, not clear the override as Automatic does.
    EXPECT_EQ(store->settings().bedtimeOverride, 0);

    // Represented objects of the wrong kind are ignored.
    MenuItem stray;
    // No item of the menu carries such values, so the methods are called directly. A number is no
    // warmth, "Medium" with a capital is not accepted as one, and "30" as text is not the number
    // 30, so both settings keep their values.
    stray.choice = 42;
    controller->chooseWarmth(stray);
    stray.choice = std::string("Medium");
    controller->chooseWarmth(stray);
    EXPECT_EQ(store->settings().warmth, Warmth::strong);
    stray.choice = std::string("30");
    controller->chooseBedtime(stray);
    EXPECT_EQ(store->settings().bedtimeOverride, 0);

    controller->menuNeedsUpdate();
    // Both switches are on by default, so choosing them turns them off.
    choose("Dark mode after sunset");
    EXPECT_FALSE(store->settings().darkModeAtNight);
    choose("Dim keyboard at night");
    EXPECT_FALSE(store->settings().dimKeyboard);
    choose("Turn off for an hour");
    EXPECT_EQ(store->settings().pausedUntil, loop.now() + 3600.0);
    // "Turn back on" exists only in a menu built during a pause, so the menu is rebuilt before
    // choosing it, and again afterwards to bring back the items for switching off.
    controller->menuNeedsUpdate();
    choose("Turn back on");
    EXPECT_FALSE(store->settings().pausedUntil);
    controller->menuNeedsUpdate();
    choose("Turn off until morning");
    // Morning is the sunrise of the engine's current plan, not a fixed hour.
    EXPECT_EQ(store->settings().pausedUntil, engine->snapshot()->plan.sunrise);
    choose("Preview tonight");
    EXPECT_TRUE(engine->isPreviewing());
    choose("Open at login");
    EXPECT_EQ(autostart.registrations, 1);
    choose("Set up Comet extension\u2026");
    EXPECT_EQ(setups, 1);
    choose("Quit Zelvane");
    EXPECT_EQ(quits, 1);
}

TEST_F(MenuTest, SliderMovesStoreTheDisplaysBrightness) {
    menuAt("2026-10-17 15:00");
    const MenuItem* slider = findItem(controller->menu(), "brightness.1");
    ASSERT_TRUE(slider);
    EXPECT_EQ(slider->kind, MenuItem::Kind::slider);
    // The value is stored rounded to two decimals, 0.755 as 0.76, under the display's uuid and not
    // under the number in the item's identifier.
    slider->onValueChange(0.755);
    EXPECT_EQ(store->settings().displayBrightness.at("uuid-1"), 0.76);
}

TEST_F(MenuTest, LocationRequestFollowsThePermission) {
    menuAt("2026-10-17 15:00");
    // Setting up may already have asked for a location, so only the difference is checked.
    int before = locationManager.locationRequests;
    // A refusal can't be asked away, so these two open the settings and make no request. The two
    // permissions further down lead to a request instead.
    for (auto refused : {LocationPermission::denied, LocationPermission::absent}) {
        locationManager.current = refused;
        controller->allowLocation();
    }
    EXPECT_EQ(locationManager.settingsOpened, 2);
    EXPECT_EQ(locationManager.locationRequests, before);
    for (auto asked : {LocationPermission::unknown, LocationPermission::granted}) {
        locationManager.current = asked;
        controller->allowLocation();
    }
    EXPECT_EQ(locationManager.locationRequests, before + 2);
}

TEST(MenuDump, NestedMarkedAndDisabledItems) {
    MenuItem marked;
    marked.title = "Marked";
    marked.checkable = marked.checked = true;
    marked.enabled = false;
    MenuItem deep, inner, outer, slider;
    deep.title = "Deep";
    inner.title = "Inner";
    inner.hasSubmenu = true;
    // Submenus hold copies of their items, so each level must be complete before it is put into
    // the next one.
    inner.submenu = {deep};
    outer.title = "Outer";
    outer.hasSubmenu = true;
    outer.submenu = {MenuItem::separator("s"), inner};
    slider.kind = MenuItem::Kind::slider;
    slider.title = "Screen";
    // 80.5 is rounded up to 81%.
    slider.value = 0.805;
    std::ostringstream out;
    dump({marked, outer, slider}, "", out);
    EXPECT_EQ(out.str(), "[x] Marked  (grey)\nOuter\n    -----\n    Inner\n        Deep\n"
                         "[slider] Screen 81%\n");
    std::ostringstream nothing;
    dump({}, "", nothing);
    // An empty menu gives no output at all, not even a line break.
    EXPECT_EQ(nothing.str(), "");
}

namespace {
// Lists each item before its submenu's items, so comparing two lists also compares the order.
void collect(const Menu& menu, std::vector<std::string>& into) {
    for (const MenuItem& item : menu) {
        into.push_back(item.identifier);
        collect(item.submenu, into);
    }
}
} // namespace

TEST_F(MenuTest, EveryItemKeepsItsIdentifierAcrossRebuilds) {
    menuAt("2026-10-17 21:40");
    std::vector<std::string> first;
    collect(controller->menu(), first);
    // Sorting puts equal identifiers side by side for adjacent_find. It is done on a copy because
    // the original order is compared later.
    auto sorted = first;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "duplicates";
    // Separators need an identifier as well.
    EXPECT_EQ(std::count(first.begin(), first.end(), ""), 0);

    controller->menuNeedsUpdate();
    std::vector<std::string> again;
    collect(controller->menu(), again);
    EXPECT_EQ(again, first);

    // A pause swaps two items for one; everything else keeps its name.
    engine->pause(at("2026-10-17 22:40"));
    controller->menuNeedsUpdate();
    std::vector<std::string> paused;
    collect(controller->menu(), paused);
    EXPECT_EQ(findItem(controller->menu(), "resume")->title, "Turn back on");
    EXPECT_FALSE(findItem(controller->menu(), "pause.hour"));
    EXPECT_EQ(findItem(controller->menu(), "quit")->title, "Quit Zelvane");
    EXPECT_EQ(paused.size(), first.size() - 1);
}

TEST_F(MenuTest, ViewsHearOfRebuildsLinesAndSymbols) {
    menuAt("2026-10-17 21:40");
    std::vector<std::string> heard;
    int token = controller->observe([&](MenuChange change) {
        // Puts what one call reports into one string: "symbol lines " means both came in a single
        // notification, without a rebuild.
        heard.push_back(std::string(change.symbol ? "symbol " : "") +
                        (change.lines ? "lines " : "") + (change.layout ? "layout" : ""));
    });
    controller->menuNeedsUpdate();
    controller->refresh(); // nothing changed
    engine->pause(at("2026-10-17 22:40"));
    // The rebuild gives "layout", the refresh without a change gives nothing, and the pause gives
    // the second entry.
    EXPECT_EQ(heard, (std::vector<std::string>{"layout", "symbol lines "}));
    EXPECT_EQ(controller->lastSymbol(), "pause.circle");
    controller->stopObserving(token);
    // This would change the symbol and the status line again, so the unchanged count shows that
    // the observer is gone.
    engine->resume();
    EXPECT_EQ(heard.size(), 2u);
}

TEST_F(MenuTest, AGoneControllerIgnoresItsItemsAndTheEngine) {
    menuAt("2026-10-17 21:40");
    // A copy, as a view might still hold one, outlives the menu it came from. Its action and the
    // engine's next change must both do nothing with the controller gone.
    MenuItem quit = *findItem(controller->menu(), "quit");
    controller.reset();
    quit.action(quit);
    engine->pause(at("2026-10-17 22:40"));
    EXPECT_EQ(quits, 0);
}

TEST_F(MenuTest, AnotherProgramTintingTheScreensIsNamedAndNotFoughtFaster) {
    const struct {
        const char* what;
        bool otherWriter;
    } runs[] = {{"alone", false}, {"with another writer every 5 s", true}};
    // One count for each run, compared at the end.
    std::vector<size_t> ourWrites;
    bool otherWrites = false;
    Handle next;
    // Writes once and then schedules itself again every 5 seconds through the reference it
    // captures. It checks otherWrites first, so clearing that flag ends the chain at the next
    // call.
    std::function<void()> other = [&] {
        if (!otherWrites) return;
        GammaTables tint = displays.find(1)->defaults;
        for (float& v : tint.b)
            v *= 0.5f;
        displays.find(1)->current = tint; // not in the record of our writes
        next = loop.after(5, other);
    };
    for (const auto& run : runs) {
        displays.writes.clear();
        // Time only moves forward, so the second run takes the next evening, at the same hour to
        // keep the two counts comparable.
        menuAt(run.otherWriter ? "2026-10-18 21:40" : "2026-10-17 21:40");
        engine->start();
        loop.advance(5); // off the forced rewrite's beat
        otherWrites = run.otherWriter;
        // In the run alone this returns at once; in the other it makes the first foreign write and
        // starts the chain.
        other();
        // Both counts cover the same 90 seconds: 30 before the menu is checked and 60 after.
        size_t before = displays.writes.size();
        loop.advance(30);
        controller->refresh();
        EXPECT_EQ(controller->menu()[0].title == "Another program is also tinting the screens",
                  run.otherWriter)
            << run.what << ": " << controller->menu()[0].title;
        loop.advance(60);
        ourWrites.push_back(displays.writes.size() - before);
        engine->shutdown();
        controller.reset();
        engine.reset();
        otherWrites = false;
    }
    EXPECT_EQ(ourWrites[0], ourWrites[1]); // the fight is not sped up
}
