/*
 * Checks the gamma tables, the keyboard backlight and the dark mode switch against fakes, so that
 * no real display or keyboard is touched. A test sets fields on a fake, runs the class under test
 * over it, then checks the results and what the fake recorded, such as writes, restores and
 * look-ups. The fakes are handed over by reference or pointer and may be changed between calls,
 * which shows what is read anew and what is kept.
 */
#include "Fakes.hpp"
#include "Hardware.hpp"

#include <gtest/gtest.h>

using namespace zelvane;
using namespace zelvane::testing;

TEST(Gamma, CreationRestoresAndReadsBasesAndSortsOutUnusableDisplays) {
    FakeDisplays displays;
    // Only display 1 is usable: 2 has a capacity of 0, 3 fails to read and 4 has a table of a
    // single entry.
    displays.add(1, 4, 0.9f);
    displays.add(2).capacity = 0;
    displays.add(3).readError = true;
    displays.add(4, 1);
    // Written before Gamma exists. The constructor restores the defaults before it reads, so the
    // base must not contain this 0.1.
    displays.find(1)->current.r[3] = 0.1f; // a table somebody else wrote
    Gamma gamma(displays);
    EXPECT_EQ(displays.restores, 1);
    ASSERT_EQ(gamma.bases().size(), 1u);
    EXPECT_EQ(gamma.bases().at(1).r, displays.find(1)->defaults.r);
    EXPECT_EQ(gamma.unsupported(), (std::set<DisplayID>{2, 3, 4}));

    gamma.apply({1, 1, 1}, [](DisplayID) { return 1.0; });
    ASSERT_EQ(displays.writes.size(), 1u); // unsupported displays are never written
    EXPECT_EQ(displays.writes[0].tables, displays.find(1)->defaults);
    EXPECT_EQ(displays.restores, 1); // known displays cause no re-read
}

TEST(Gamma, ApplyMultipliesEachChannelByItsFactorAndTheDisplayFactor) {
    FakeDisplays displays;
    displays.add(1, 3, 1.0f);
    Gamma gamma(displays);
    gamma.apply({1, 0.5, 0.25}, [](DisplayID) { return 0.8; });
    const GammaTables& written = displays.writes.back().tables;
    // The three entries of the base ramp are 0, 0.5 and 1. Green is scaled by 0.5 * 0.8 = 0.4,
    // which gives 0, 0.2 and 0.4. The comparison is exact, so the factor is narrowed to float
    // before the multiplication here too.
    EXPECT_EQ(written.r, (std::vector<float>{0, 0.5f * float(0.8), float(0.8)}));
    EXPECT_EQ(written.g, (std::vector<float>{0, 0.5f * float(0.4), float(0.4)}));
    EXPECT_EQ(written.b, (std::vector<float>{0, 0.5f * float(0.2), float(0.2)}));

    gamma.apply({1, 0.5, 0.25}, [](DisplayID) { return 1.0; });
    // currentTop reads what the display holds now, not the bases. The factors 1, 0.5 and 0.25 are
    // exact in float, so plain equality works.
    auto top = Gamma::currentTop(displays, 1);
    ASSERT_TRUE(top);
    EXPECT_EQ(*top, (RGB{1, 0.5, 0.25}));
    displays.find(1)->readError = true;
    EXPECT_FALSE(Gamma::currentTop(displays, 1));
    EXPECT_FALSE(Gamma::currentTop(displays, 9));
}

TEST(Gamma, ANewDisplayTriggersAFullRereadFromRestoredTables) {
    FakeDisplays displays;
    displays.add(1);
    Gamma gamma(displays);
    gamma.apply({1, 0.5, 0.5}, [](DisplayID) { return 1.0; });
    // Display 2 arrives while display 1 holds warmed tables. Without a restore the warmed green
    // would become the new base, and the next apply would halve it again, to 0.25 at the top.
    displays.add(2, 8);
    displays.writes.clear();
    gamma.apply({1, 0.5, 0.5}, [](DisplayID) { return 1.0; });
    EXPECT_EQ(displays.restores, 2);
    ASSERT_EQ(displays.writes.size(), 2u);
    EXPECT_EQ(gamma.bases().at(1).g, displays.find(1)->defaults.g); // not the warmed table
    EXPECT_EQ(displays.writes[1].tables.g.size(), 8u);

    displays.remove(2); // a disconnected display keeps its entry but is not written
    displays.writes.clear();
    gamma.apply({1, 1, 1}, [](DisplayID) { return 1.0; });
    EXPECT_EQ(displays.writes.size(), 1u);
    EXPECT_EQ(gamma.bases().count(2), 1u);
}

TEST(Gamma, NamesAndUUIDs) {
    FakeDisplays displays;
    displays.add(1).name = "DELL U2720Q";
    displays.add(2).builtin = true;
    displays.add(3).uuid.reset();
    EXPECT_EQ(Gamma::name(displays, 1), "DELL U2720Q");
    EXPECT_EQ(Gamma::name(displays, 2), "Built-in display");
    EXPECT_EQ(Gamma::name(displays, 3), "Display 3");
    EXPECT_EQ(Gamma::uuid(displays, 1), "uuid-1");
    EXPECT_EQ(Gamma::uuid(displays, 3), "display-3");
    EXPECT_EQ(Gamma::onlineDisplays(displays), (std::vector<DisplayID>{1, 2, 3}));
}

TEST(KeyboardBacklight, UsableOnlyWithAClientAndAKeyboard) {
    KeyboardBacklight none(nullptr);
    EXPECT_FALSE(none.usable());
    EXPECT_FALSE(none.isAuto());
    EXPECT_FALSE(none.brightness());
    EXPECT_FALSE(none.setBrightness(0.5f));
    none.setAuto(true);

    FakeKeyboard client;
    // An empty list is a client that finds no keyboard; after the reset below there is no list at
    // all. Both make the backlight unusable.
    client.ids = std::vector<std::uint64_t>{};
    KeyboardBacklight noKeyboard(&client);
    EXPECT_TRUE(noKeyboard.client());
    EXPECT_FALSE(noKeyboard.usable());
    EXPECT_FALSE(noKeyboard.setBrightness(0.5f));
    client.ids.reset();
    EXPECT_FALSE(KeyboardBacklight(&client).usable());
    EXPECT_TRUE(client.brightnessSets.empty());
}

TEST(KeyboardBacklight, AddressesTheFirstKeyboardAndSkipsMissingMethods) {
    FakeKeyboard client;
    client.ids = std::vector<std::uint64_t>{5, 6};
    KeyboardBacklight backlight(&client);
    EXPECT_TRUE(backlight.setBrightness(0.3f));
    backlight.setAuto(false);
    EXPECT_EQ(client.brightnessSets, (std::vector<std::pair<float, std::uint64_t>>{{0.3f, 5}}));
    EXPECT_EQ(client.autoSets, (std::vector<std::pair<bool, std::uint64_t>>{{false, 5}}));
    // Without the auto query isAuto falls back to false, while brightness still returns the 0.3
    // set above.
    client.hasAutoQuery = false;
    EXPECT_FALSE(backlight.isAuto());
    EXPECT_EQ(backlight.brightness(), 0.3f);
}

TEST(DarkMode, DirectFunctionsFirstThenPreferenceAndFallback) {
    FakeAppearance direct;
    DarkMode withFunctions(direct);
    direct.preference = true;
    EXPECT_FALSE(withFunctions.isOn()); // the preference is not read
    withFunctions.set(true);
    EXPECT_TRUE(withFunctions.isOn());
    EXPECT_EQ(direct.sets, std::vector<bool>{true});
    EXPECT_TRUE(direct.fallbacks.empty());

    FakeAppearance scripted;
    scripted.hasFunctions = false;
    DarkMode fallback(scripted);
    EXPECT_FALSE(fallback.isOn());
    // Changed after the DarkMode was built: the preference is read anew by isOn, and only the
    // look-up of the functions is kept.
    scripted.preference = true;
    EXPECT_TRUE(fallback.isOn());
    fallback.set(false);
    EXPECT_EQ(scripted.fallbacks, std::vector<bool>{false});
    EXPECT_EQ(scripted.lookUps, 1); // looked up once however often it is used
}
