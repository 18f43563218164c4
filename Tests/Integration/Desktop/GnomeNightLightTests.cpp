// GNOME's night light against the real settings store: dconf's service on a private session
// bus, with the settings daemon's schema as Debian installs it.
#include "DesktopNightLight.hpp"
#include "EngineFixture.hpp"
#include "Gio.hpp"
#include "GnomeNightLight.hpp"
#include "PrivateSession.hpp"
#include "WholeProgram.hpp"

#include <map>

using namespace zelvane;
using namespace zelvane::testing;

namespace {

PrivateSession& session() {
    return sharedSession();
}

const std::string schema = GnomeNightLight::schema;

std::string get(const std::string& key) {
    return session().gsettings("get " + schema + " " + key);
}
void set(const std::string& key, const std::string& value) {
    session().gsettings("set " + schema + " " + key + " " + zelvane::testing::quoted(value));
}
// The raw store: empty when the key holds no value of its own.
std::string stored(const std::string& key) {
    std::string out = runProgram(session().environment() +
                                 " dconf read /org/gnome/settings-daemon/plugins/color/" + key)
                          .output;
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

} // namespace

class GnomeNightLightTest : public EngineFixture {
  protected:
    std::filesystem::path saved = temp / "Zelvane/gnome-night-light.saved";
    std::filesystem::path written = temp / "Zelvane/gnome-night-light.written";

    // The output of the copy that holds the lock.
    std::unique_ptr<GnomeNightLight> resident() {
        auto output = std::make_unique<GnomeNightLight>(saved);
        output->takeOver();
        return output;
    }

    void SetUp() override {
        if (!session().ready() || !GnomeNightLight::available()) {
            if (std::getenv("CI")) FAIL() << "no private session with dconf and the schema";
            GTEST_SKIP() << "needs dbus-daemon, dconf-service and gnome-settings-daemon-common";
        }
        session().gsettings("reset-recursively " + schema);
    }
};

TEST_F(GnomeNightLightTest, TheLookIsTheTemperatureOfAWholeDayManualSchedule) {
    auto output = resident();
    GnomeNightLight& nightLight = *output;
    struct Case {
        double kelvin;
        const char* stored;
    } cases[] = {{2712.4, "uint32 2712"},
                 {1900, "uint32 1900"},
                 {800, "uint32 1000"},
                 {6499.6, "uint32 6500"}};
    for (const Case& c : cases) {
        nightLight.write({c.kelvin, 0.8}, {});
        EXPECT_EQ(get("night-light-temperature"), c.stored) << c.kelvin;
    }
    EXPECT_EQ(get("night-light-enabled"), "true");
    EXPECT_EQ(get("night-light-schedule-automatic"), "false");
    // The colour plugin ends its "disable until tomorrow" when the schedule's end passes: at
    // noon, after every morning.
    EXPECT_EQ(get("night-light-schedule-from"), "12.0");
    EXPECT_EQ(get("night-light-schedule-to"), "11.99");
    EXPECT_EQ(GnomeNightLight::settingsTemperature(), 6500u);
    int writes = nightLight.writes();
    nightLight.write({6499.6, 1.0}, {}); // the same value again: nothing reaches the store
    EXPECT_EQ(nightLight.writes(), writes);
    EXPECT_FALSE(nightLight.leftToDesktop());
}

TEST_F(GnomeNightLightTest, QuitGivesBackTheUsersOwnValuesAndResetsTheUnsetOnes) {
    set("night-light-enabled", "false");
    set("night-light-temperature", "3500");
    set("night-light-schedule-from", "21.5");
    auto output = resident();
    GnomeNightLight& nightLight = *output;
    nightLight.write({2000, 1.0}, {});
    EXPECT_TRUE(std::filesystem::exists(saved)); // kept before the first write
    EXPECT_EQ(get("night-light-enabled"), "true");
    nightLight.restore();
    EXPECT_EQ(get("night-light-enabled"), "false");
    EXPECT_EQ(get("night-light-temperature"), "uint32 3500");
    EXPECT_EQ(get("night-light-schedule-from"), "21.5");
    EXPECT_EQ(stored("night-light-schedule-automatic"), ""); // back to the schema's default
    EXPECT_EQ(stored("night-light-schedule-to"), "");
    EXPECT_FALSE(std::filesystem::exists(saved));
}

// After a kill: the saved values come back only where the settings still show our last write;
// a change the user made meanwhile stays, and the night light is the desktop's for that run.
TEST_F(GnomeNightLightTest, AtTheNextStartTheSavedValuesComeBackOnlyOverOurOwnLastWrite) {
    struct Case {
        const char* name;
        std::function<void()> meanwhile;
        const char* temperature; // after the next start and its quit
        const char* enabled;
        bool left; // the next run leaves the night light to the desktop
    } cases[] = {
        {"nothing changed", [] {}, "uint32 4200", "false", false},
        {"the user set 5500 K", [] { set("night-light-temperature", "5500"); }, "uint32 5500",
         "true", true},
        {"the user switched it off", [] { set("night-light-enabled", "false"); }, "uint32 1900",
         "false", true},
        {"the user's values were given back",
         [] {
             session().gsettings("reset-recursively " + schema);
             set("night-light-temperature", "4200");
         },
         "uint32 4200", "false", false},
    };
    for (const Case& c : cases) {
        session().gsettings("reset-recursively " + schema);
        set("night-light-temperature", "4200");
        {
            auto killed = resident();
            killed->write({1900, 1.0}, {});
        } // never restored, as after a kill
        ASSERT_EQ(get("night-light-temperature"), "uint32 1900") << c.name;
        c.meanwhile();
        auto next = resident();
        EXPECT_EQ(next->leftToDesktop(), c.left) << c.name;
        EXPECT_FALSE(std::filesystem::exists(saved)) << c.name;
        EXPECT_FALSE(std::filesystem::exists(written)) << c.name;
        next->write({2500, 1.0}, {}); // written only where the night light is ours again
        next->restore();
        EXPECT_EQ(get("night-light-temperature"), c.temperature) << c.name;
        EXPECT_EQ(get("night-light-enabled"), c.enabled) << c.name;
    }
}

// What a copy that does not hold the lock makes (`--dump-menu`, a second start) only reads.
TEST_F(GnomeNightLightTest, AnOutputThatIsNotTakenOverOnlyReads) {
    set("night-light-temperature", "4200");
    auto running = resident();
    running->write({1900, 1.0}, {});
    GnomeNightLight reader(saved);
    reader.write({3000, 1.0}, {});
    reader.restore();
    EXPECT_EQ(reader.writes(), 0);
    EXPECT_EQ(get("night-light-temperature"), "uint32 1900");
    EXPECT_TRUE(std::filesystem::exists(saved));
    EXPECT_FALSE(running->leftToDesktop()); // the running copy still drives it
    running->restore();
    EXPECT_EQ(get("night-light-temperature"), "uint32 4200");
}

TEST_F(GnomeNightLightTest, ADamagedSavedCopyIsKeptAsideAndTheNightLightGetsItsDefaults) {
    const char* damages[] = {
        "night-light-enabled false\nnight-light-schedule-automatic\nnight-light-sch", // cut
        "night-light-enabled false\nnight-light-schedule-automatic\n"
        "night-light-schedule-from\nnight-light-schedule-to\nnight-light-temperatur 4200\n",
        "",
        "night-light-enabled false\n", // keys missing
    };
    for (const char* damage : damages) {
        session().gsettings("reset-recursively " + schema);
        {
            auto killed = resident();
            killed->write({1900, 1.0}, {});
        }
        writeText(saved, damage);
        auto next = resident();
        EXPECT_EQ(readText(std::filesystem::path(saved) += ".damaged"), damage);
        EXPECT_FALSE(std::filesystem::exists(saved));
        for (const char* key : {"night-light-enabled", "night-light-temperature",
                                "night-light-schedule-from", "night-light-schedule-automatic"})
            EXPECT_EQ(stored(key), "") << key << " after " << damage;
    }
}

TEST_F(GnomeNightLightTest, AUserChangeWhileRunningLeavesTheRestToTheUserAtOnce) {
    set("night-light-enabled", "false");
    set("night-light-schedule-from", "21.5");
    auto output = resident();
    GnomeNightLight& nightLight = *output;
    nightLight.write({3000, 1.0}, {});
    set("night-light-temperature", "5000"); // in the desktop's settings
    EXPECT_TRUE(nightLight.leftToDesktop());
    // Given back at once, not at quit: no whole-day schedule is left behind.
    EXPECT_EQ(get("night-light-enabled"), "false");
    EXPECT_EQ(get("night-light-schedule-from"), "21.5");
    EXPECT_EQ(stored("night-light-schedule-automatic"), "");
    EXPECT_FALSE(std::filesystem::exists(saved));
    int writes = nightLight.writes();
    nightLight.write({2000, 1.0}, {});
    EXPECT_EQ(nightLight.writes(), writes);
    EXPECT_EQ(get("night-light-temperature"), "uint32 5000"); // the user's choice stays
    // The user's own values back (the default temperature): the night light is ours again.
    set("night-light-temperature", "2700");
    EXPECT_FALSE(nightLight.leftToDesktop());
    nightLight.write({2500, 1.0}, {});
    EXPECT_EQ(get("night-light-temperature"), "uint32 2500");
    set("night-light-temperature", "5000");
    EXPECT_TRUE(nightLight.leftToDesktop());
    // Asked to tint again (the menu), it keeps what the desktop shows now as the user's.
    nightLight.takeBack();
    EXPECT_FALSE(nightLight.leftToDesktop());
    nightLight.write({2000, 1.0}, {});
    EXPECT_EQ(get("night-light-temperature"), "uint32 2000");
    nightLight.restore();
    EXPECT_EQ(get("night-light-temperature"), "uint32 5000");
    EXPECT_EQ(get("night-light-enabled"), "false");
}

// GNOME's indicator shows the night light whenever it is on: by day and while paused it is off.
TEST_F(GnomeNightLightTest, TheDayLookSwitchesTheNightLightOff) {
    auto output = resident();
    output->write({3000, 1.0}, {});
    EXPECT_EQ(get("night-light-enabled"), "true");
    output->write(Look::day, {});
    EXPECT_EQ(get("night-light-enabled"), "false");
    EXPECT_EQ(get("night-light-temperature"), "uint32 3000");
    EXPECT_FALSE(output->leftToDesktop());
    output->restore();
    EXPECT_EQ(stored("night-light-enabled"), "");
}

TEST_F(GnomeNightLightTest, AnEveningCostsAHandfulOfStoreWritesAnHour) {
    displays.add(1);
    auto& nightLight = own<GnomeNightLight>(saved);
    nightLight.takeOver();
    output = &nightLight;
    loop.advanceTo(at("2026-10-17 16:00"));
    makeEngine()->start();
    std::map<int, int> perHour;
    int seen = nightLight.writes();
    for (Instant end = at("2026-10-18 03:00"); loop.now() < end;) {
        loop.advance(Engine::tickInterval);
        perHour[calendar.hour(loop.now())] += nightLight.writes() - seen;
        seen = nightLight.writes();
    }
    for (auto [hour, count] : perHour)
        EXPECT_LE(count, 40) << hour; // a write every tick would be 360
    EXPECT_GT(perHour[20], 5);        // the evening was followed
    EXPECT_EQ(get("night-light-temperature"), "uint32 1900");
    engine->shutdown();
    EXPECT_EQ(stored("night-light-temperature"), "");
    EXPECT_TRUE(displays.writes.empty()); // the displays' tables were never touched
}

// The colour plugin's own word: its pause, whether it can tint, and what the screens show.
TEST_F(GnomeNightLightTest, WhatTheColourPluginSaysIsShown) {
    auto plugin = std::make_unique<ChildProcess>(session().environment() + " /usr/bin/python3 " +
                                                 ZELVANE_DBUS_DIR "/fake_desktop.py gnome");
    auto setProperty = [](const std::string& name, const std::string& value) {
        return callSession("org.zelvane.Test", "/control", "org.zelvane.Test", "Set",
                           "('" + name + "', <" + value + ">)")
            .has_value();
    };
    ASSERT_TRUE(waitFor([&] { return setProperty("DisabledUntilTomorrow", "false"); }));
    set("night-light-enabled", "true");
    set("night-light-temperature", "3300");
    ASSERT_TRUE(waitFor([] { return GnomeNightLight::shown().kelvin == 3300u; }));
    EXPECT_EQ(desktopNightLightLine(DesktopNightLight::gnome),
              "Screens: GNOME night light at 3300K");
    ASSERT_TRUE(setProperty("Temperature", "uint32 4100")); // still gliding there
    EXPECT_EQ(desktopNightLightLine(DesktopNightLight::gnome),
              "Screens: GNOME night light at 4100K (going to 3300K)");
    GnomeNightLight reader(saved);
    EXPECT_EQ(reader.desktopPause(), std::nullopt);
    ASSERT_TRUE(setProperty("Temperature", "uint32 6500"));
    ASSERT_TRUE(setProperty("DisabledUntilTomorrow", "true"));
    reader.refresh();
    EXPECT_EQ(reader.desktopPause(), "until tomorrow");
    EXPECT_EQ(desktopNightLightLine(DesktopNightLight::gnome),
              "Screens: GNOME night light at 6500K, off until tomorrow");
    EXPECT_TRUE(reader.canTint());
    ASSERT_TRUE(setProperty("NightLightSupported", "false"));
    reader.refresh();
    EXPECT_FALSE(reader.canTint());
    SessionFacts facts;
    facts.desktopNightLight = DesktopNightLight::gnome;
    facts.desktopCannotTint = !desktopNightLightCanTint(DesktopNightLight::gnome);
    EXPECT_EQ(chooseBackend(facts),
              (BackendChoice{ScreenBackend::none,
                             "No screen can be tinted: the GNOME night light cannot tint these "
                             "screens"}));
}
