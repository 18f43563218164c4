// GNOME's night light against the real settings store: dconf's service on a private session
// bus, with the settings daemon's schema as Debian installs it.
#include "EngineFixture.hpp"
#include "GnomeNightLight.hpp"
#include "PrivateSession.hpp"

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
    std::filesystem::path saved = temp / "Zelvane/gnome-night-light";

    void SetUp() override {
        if (!session().ready() || !GnomeNightLight::available()) {
            if (std::getenv("CI")) FAIL() << "no private session with dconf and the schema";
            GTEST_SKIP() << "needs dbus-daemon, dconf-service and gnome-settings-daemon-common";
        }
        session().gsettings("reset-recursively " + schema);
    }
};

TEST_F(GnomeNightLightTest, TheLookIsTheTemperatureOfAWholeDayManualSchedule) {
    GnomeNightLight nightLight(saved);
    struct Case {
        double kelvin;
        const char* stored;
    } cases[] = {{2712.4, "uint32 2712"},
                 {1900, "uint32 1900"},
                 {800, "uint32 1000"},
                 {12000, "uint32 10000"},
                 {6500, "uint32 6500"}};
    for (const Case& c : cases) {
        nightLight.write({c.kelvin, 0.8}, {});
        EXPECT_EQ(get("night-light-temperature"), c.stored) << c.kelvin;
    }
    EXPECT_EQ(get("night-light-enabled"), "true");
    EXPECT_EQ(get("night-light-schedule-automatic"), "false");
    EXPECT_EQ(get("night-light-schedule-from"), "4.0");
    EXPECT_EQ(get("night-light-schedule-to"), "3.9900000000000002");
    EXPECT_EQ(GnomeNightLight::currentTemperature(), 6500u);
    int writes = nightLight.writes();
    nightLight.write({6500, 1.0}, {}); // the same value again: nothing reaches the store
    EXPECT_EQ(nightLight.writes(), writes);
    EXPECT_FALSE(nightLight.leftToDesktop());
}

TEST_F(GnomeNightLightTest, QuitGivesBackTheUsersOwnValuesAndResetsTheUnsetOnes) {
    set("night-light-enabled", "false");
    set("night-light-temperature", "3500");
    set("night-light-schedule-from", "21.5");
    GnomeNightLight nightLight(saved);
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

TEST_F(GnomeNightLightTest, ARunThatEndedWithoutGivingBackIsUndoneAtTheNextStart) {
    set("night-light-temperature", "4200");
    {
        GnomeNightLight crashed(saved);
        crashed.write({1900, 1.0}, {});
    } // never restored, as after a kill
    EXPECT_EQ(get("night-light-temperature"), "uint32 1900");
    GnomeNightLight next(saved);
    EXPECT_EQ(get("night-light-temperature"), "uint32 4200");
    EXPECT_EQ(stored("night-light-enabled"), "");
    EXPECT_FALSE(std::filesystem::exists(saved));
    next.restore(); // nothing written: nothing to give back
    EXPECT_EQ(get("night-light-temperature"), "uint32 4200");
}

TEST_F(GnomeNightLightTest, AUserChangeWhileRunningStopsTheWritesAndKeepsThatKey) {
    set("night-light-enabled", "false");
    GnomeNightLight nightLight(saved);
    nightLight.write({3000, 1.0}, {});
    set("night-light-temperature", "5000"); // in the desktop's settings
    EXPECT_TRUE(nightLight.leftToDesktop());
    int writes = nightLight.writes();
    nightLight.write({2000, 1.0}, {});
    EXPECT_EQ(nightLight.writes(), writes);
    EXPECT_EQ(get("night-light-temperature"), "uint32 5000");
    nightLight.restore();
    EXPECT_EQ(get("night-light-temperature"), "uint32 5000"); // the user's choice stays
    EXPECT_EQ(get("night-light-enabled"), "false");           // the rest is given back
}

TEST_F(GnomeNightLightTest, AnEveningCostsAHandfulOfStoreWritesAnHour) {
    displays.add(1);
    auto& nightLight = own<GnomeNightLight>(saved);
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
