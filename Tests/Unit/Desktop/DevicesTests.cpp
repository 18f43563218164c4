/*
 * Exercises the keyboard backlight and the dark mode switch without real hardware or a real
 * desktop. Fakes record what they were asked, and answers arrive through callbacks collected in a
 * vector, so both their order and their absence can be checked. The GSettings test goes one step
 * further and runs a script through PATH, with a virtual loop deciding when the background work is
 * finished and its answers are delivered.
 */
#include "DarkMode.hpp"
#include "Fakes.hpp"
#include "GSettingsAppearance.hpp"
#include "KeyboardBacklight.hpp"
#include "TempDir.hpp"
#include "TestTime.hpp"
#include "VirtualRunLoop.hpp"

#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <sys/stat.h>

using namespace zelvane;
using namespace zelvane::testing;

TEST(KeyboardBacklight, UsableOnlyWithAClientAndAKeyboard) {
    // With no client at all, each call must fail quietly instead of using the null pointer.
    KeyboardBacklight none(nullptr);
    EXPECT_FALSE(none.usable());
    EXPECT_FALSE(none.brightness());
    EXPECT_FALSE(none.setBrightness(0.5f));

    FakeKeyboard client;
    // An empty list means that no keyboard was found, while the reset further down leaves no list
    // at all. Both make the backlight unusable.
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
    // Two keyboards are listed, and only the first id, 5, receives the value.
    EXPECT_EQ(client.brightnessSets, (std::vector<std::pair<float, std::uint64_t>>{{0.3f, 5}}));
    EXPECT_EQ(backlight.brightness(), 0.3f);
    // Without the method, reading and writing both report failure even though a keyboard is
    // listed.
    client.hasBrightness = false;
    EXPECT_FALSE(backlight.brightness());
    EXPECT_FALSE(backlight.setBrightness(0.5f));
}

TEST(DarkMode, DirectFunctionsFirstThenPreferenceAndFallback) {
    // The answers, kept as they come.
    std::vector<bool> answers;
    auto keep = [&answers](bool answer) { answers.push_back(answer); };

    FakeAppearance direct;
    DarkMode withFunctions(direct);
    // The preference says dark while the direct function says light, so a first answer of false
    // proves which one was asked.
    direct.preference = true;
    withFunctions.isOn(keep); // the preference is not read
    withFunctions.set(true, keep);
    withFunctions.isOn(keep);
    EXPECT_EQ(answers, (std::vector<bool>{false, true, true}));
    EXPECT_EQ(direct.sets, std::vector<bool>{true});
    EXPECT_TRUE(direct.fallbacks.empty());

    answers.clear();
    FakeAppearance scripted;
    scripted.hasFunctions = false;
    DarkMode fallback(scripted);
    fallback.isOn(keep);
    scripted.preference = true;
    fallback.isOn(keep);
    // The answer to set tells whether the switch worked, not which mode is on: turning dark mode
    // off answers true.
    fallback.set(false, keep);
    EXPECT_EQ(answers, (std::vector<bool>{false, true, true}));
    EXPECT_EQ(scripted.fallbacks, std::vector<bool>{false});
    EXPECT_EQ(scripted.lookUps, 1); // looked up once however often it is used
}

TEST(DarkMode, LaterAnswersComeInOrderAndNoneAfterItHasGone) {
    FakeAppearance slow;
    slow.deferred = true;
    slow.dark = true;
    std::vector<bool> answers;
    auto keep = [&answers](bool answer) { answers.push_back(answer); };
    auto mode = std::make_unique<DarkMode>(slow);
    mode->isOn(keep);
    // Queued behind isOn while the look-up is pending. The first true is the dark state read
    // before the switch, the second reports that the switch succeeded; in the opposite order the
    // first would be false.
    mode->set(false, keep);
    EXPECT_TRUE(answers.empty()); // nothing waits for the desktop
    EXPECT_EQ(slow.lookUps, 1);   // one look-up serves both
    slow.answerPending();
    EXPECT_EQ(answers, (std::vector<bool>{true, true}));
    EXPECT_FALSE(slow.dark);

    // Gone before the look-up answers: the callers hear nothing.
    answers.clear();
    FakeAppearance slower;
    slower.deferred = true;
    mode = std::make_unique<DarkMode>(slower);
    mode->isOn(keep);
    mode.reset();
    // The fake still holds the pending answer, which must not reach the destroyed DarkMode.
    slower.answerPending();
    EXPECT_TRUE(answers.empty());
}

TEST(GSettingsAppearance, AsksGSettingsOnAWorkerAndAnswersOnTheLoop) {
    TempDir temp;
    // A stand-in that notes its arguments and says the scheme written beside it.
    writeText(temp / "gsettings", "#!/bin/sh\n"
                                  "here=$(dirname \"$0\")\n"
                                  "echo \"$*\" >> \"$here/calls\"\n"
                                  "[ -f \"$here/broken\" ] && exit 1\n"
                                  "[ \"$1\" = get ] && cat \"$here/scheme\"\n"
                                  "exit 0\n");
    ::chmod((temp / "gsettings").c_str(), 0755);
    // The script's directory goes in front so that its gsettings is found first; the old value
    // stays behind it because the script itself needs dirname and cat.
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    ::setenv("PATH", (temp.path().string() + ":" + path).c_str(), 1);
    VirtualRunLoop loop(systemNow());
    std::vector<bool> answers;
    auto keep = [&answers](bool answer) { answers.push_back(answer); };
    // What gsettings prints, whether the command fails, and the answers expected from reading the
    // preference and from the switch.
    struct Case {
        const char* scheme;
        bool broken, dark, switched;
    } cases[] = {{"'prefer-dark'\n", false, true, true},
                 {"'default'\n", false, false, true},
                 {"'prefer-dark'\n", true, false, false}}; // a failing command says nothing
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scheme + std::string(c.broken ? " broken" : ""));
        writeText(temp / "scheme", c.scheme);
        // The marker file is never removed, so the failing case has to be the last one.
        if (c.broken) writeText(temp / "broken", "");
        GSettingsAppearance appearance(loop);
        answers.clear();
        appearance.preferenceSaysDark(keep);
        // Finishing the work here delivers the first answer before the second command starts,
        // which fixes the order of both the answers and the noted calls.
        loop.finishBackgroundWork();
        appearance.runFallback(false, keep);
        loop.finishBackgroundWork();
        EXPECT_EQ(answers, (std::vector<bool>{c.dark, c.switched}));
    }
    std::string asked = "get org.gnome.desktop.interface color-scheme\n"
                        "set org.gnome.desktop.interface color-scheme default\n";
    // Three cases with one get and one set each. The failing case counts too, since the script
    // notes its arguments before it exits with 1.
    EXPECT_EQ(readText(temp / "calls"), asked + asked + asked); // an argument vector, no shell

    // Gone before the command has answered: nobody hears of it.
    answers.clear();
    auto gone = std::make_unique<GSettingsAppearance>(loop);
    gone->runFallback(true, keep);
    // Destroyed with the command still outstanding; the loop lives on and finishes the work, but
    // the answer is dropped.
    gone.reset();
    loop.finishBackgroundWork();
    EXPECT_TRUE(answers.empty());
    ::setenv("PATH", path.c_str(), 1);
}
