#include "EngineFixture.hpp"

using namespace zelvane;
using namespace zelvane::testing;

class PolicyTest : public EngineFixture {
  protected:
    void startAt(const std::string& wall) {
        loop.advanceTo(at(wall));
        makeEngine()->start();
    }
};

// Madrid, 17 October 2026: sunset 19:32, so the level passes 0.25 at about 19:47.
TEST_F(PolicyTest, DarkModeSwitchesOnOnceWhenTheEveningBegins) {
    startAt("2026-10-17 19:40");
    EXPECT_TRUE(appearance.sets.empty());
    loop.advanceTo(at("2026-10-17 19:50"));
    EXPECT_EQ(appearance.sets, std::vector<bool>{true});
    EXPECT_TRUE(store->settings().weTurnedDarkOn);
    loop.advanceTo(at("2026-10-17 23:50"));
    EXPECT_EQ(appearance.sets, std::vector<bool>{true});
    loop.advanceTo(at("2026-10-18 09:00")); // morning: ours to switch off
    EXPECT_EQ(appearance.sets, (std::vector<bool>{true, false}));
    EXPECT_FALSE(store->settings().weTurnedDarkOn);
}

TEST_F(PolicyTest, ADarkModeSwitchThatFailedIsNotRecordedAsOurs) {
    for (bool direct : {true, false}) { // the driver's own switch, then the scripted fallback
        SCOPED_TRACE(direct ? "direct" : "fallback");
        appearance = FakeAppearance();
        appearance.hasFunctions = direct;
        appearance.switchWorks = false;
        settle([](Settings& s) { s.weTurnedDarkOn = false; });
        startAt(direct ? "2026-10-17 19:40" : "2026-10-18 19:40");
        loop.advance(600); // into the evening
        EXPECT_EQ((direct ? appearance.sets : appearance.fallbacks).size(), 1u);
        EXPECT_FALSE(store->settings().weTurnedDarkOn);
        engine.reset();
    }
}

TEST_F(PolicyTest, ASwitchBackThatFailedStaysOwed) {
    startAt("2026-10-17 22:00");
    ASSERT_TRUE(store->settings().weTurnedDarkOn);
    appearance.switchWorks = false;
    loop.advanceTo(at("2026-10-18 09:00"));
    EXPECT_EQ(appearance.sets, (std::vector<bool>{true, false}));
    EXPECT_TRUE(appearance.dark);
    EXPECT_TRUE(store->settings().weTurnedDarkOn); // still ours to switch off later
}

TEST_F(PolicyTest, DarkModeTheUserChoseIsLeftAlone) {
    appearance.dark = true;
    startAt("2026-10-17 19:40");
    loop.advanceTo(at("2026-10-18 09:00"));
    EXPECT_TRUE(appearance.sets.empty());
    EXPECT_TRUE(appearance.dark);
    EXPECT_FALSE(store->settings().weTurnedDarkOn);
}

TEST_F(PolicyTest, PauseReleasesDarkModeAndResumeTakesItAgain) {
    startAt("2026-10-17 22:00");
    ASSERT_EQ(appearance.sets, std::vector<bool>{true});
    engine->pause(loop.now() + 3600);
    EXPECT_EQ(appearance.sets, (std::vector<bool>{true, false}));
    EXPECT_FALSE(store->settings().weTurnedDarkOn);
    engine->resume();
    EXPECT_EQ(appearance.sets, (std::vector<bool>{true, false, true}));
}

TEST_F(PolicyTest, UserSwitchingBackToLightIsNotFought) {
    startAt("2026-10-17 22:00");
    appearance.dark = false; // the user's own choice
    loop.advance(600);
    EXPECT_EQ(appearance.sets, std::vector<bool>{true});
    // Turning the option off clears the debt without touching a light desktop.
    engine->setDarkModeAtNight(false);
    EXPECT_EQ(appearance.sets, std::vector<bool>{true});
    EXPECT_FALSE(store->settings().weTurnedDarkOn);
}

TEST_F(PolicyTest, TurningTheOptionOffAtNightSwitchesOurDarkModeOff) {
    startAt("2026-10-17 22:00");
    engine->setDarkModeAtNight(false);
    EXPECT_EQ(appearance.sets, (std::vector<bool>{true, false}));
}

TEST_F(PolicyTest, FirstTickAfterARestartPaysAnOldDebt) {
    settle([](Settings& s) { s.weTurnedDarkOn = true; });
    appearance.dark = true;
    startAt("2026-10-17 12:00");
    EXPECT_EQ(appearance.sets, std::vector<bool>{false});
    EXPECT_FALSE(store->settings().weTurnedDarkOn);
}

// Bedtime 23:30: the level is 1.2 at 21:42, 1.3 at 21:48 and 1.5 at 22:00.
TEST_F(PolicyTest, ASlowDesktopHoldsUpNeitherTheTickNorTheOpeningLook) {
    displays.add(1, 4);
    appearance.deferred = true;
    startAt("2026-10-17 22:00");
    EXPECT_TRUE(engine->isAnimating()); // the tick went on past the question
    loop.advance(Engine::frameInterval * 1.5);
    EXPECT_FALSE(displays.writes.empty()); // the first frame did not wait for the answer
    EXPECT_TRUE(appearance.sets.empty());  // still asking whether the desktop is dark
    EXPECT_FALSE(store->settings().weTurnedDarkOn);
    appearance.answerPending();
    EXPECT_EQ(appearance.sets, std::vector<bool>{true});
    EXPECT_TRUE(appearance.dark);
    EXPECT_TRUE(store->settings().weTurnedDarkOn);
}

TEST_F(PolicyTest, DecisionsTakenWhileTheDesktopAnswersFollowInOrder) {
    appearance.deferred = true;
    startAt("2026-10-17 22:00");
    engine->pause(loop.now() + 3600); // before the switch to dark has been answered
    engine->resume();
    EXPECT_TRUE(appearance.sets.empty());
    appearance.answerPending();
    // On, off (it was ours by then), on again: each after the one before had its answer.
    EXPECT_EQ(appearance.sets, (std::vector<bool>{true, false, true}));
    EXPECT_TRUE(appearance.dark);
    EXPECT_TRUE(store->settings().weTurnedDarkOn);
}

TEST_F(PolicyTest, AnAnswerAfterTheEngineHasGoneChangesNothing) {
    appearance.deferred = true;
    startAt("2026-10-17 22:00");
    appearance.answerNext(); // the look-up
    appearance.answerNext(); // "light": the switch to dark is asked for
    ASSERT_EQ(appearance.sets, std::vector<bool>{true});
    ASSERT_EQ(appearance.pending.size(), 1u);
    engine.reset();
    appearance.answerNext(); // the switch took, but nobody is left to owe it
    EXPECT_TRUE(appearance.dark);
    EXPECT_FALSE(store->settings().weTurnedDarkOn);
}

TEST_F(PolicyTest, KeyboardIsCappedInSteps) {
    startAt("2026-10-17 21:42");
    EXPECT_EQ(keyboardClient.brightnessSets,
              (std::vector<std::pair<float, std::uint64_t>>{{0.45f, 7}}));
    loop.advanceTo(at("2026-10-17 21:48"));
    EXPECT_EQ(keyboardClient.brightnessSets.size(), 1u);
    loop.advanceTo(at("2026-10-17 22:00"));
    EXPECT_EQ(keyboardClient.brightnessSets.back().first, 0.4f);
    EXPECT_EQ(keyboardClient.brightnessSets.size(), 2u);
}

TEST_F(PolicyTest, KeyboardIsOnlyEverLowered) {
    struct Case {
        float current;
        const char* at; // cap 0.45 at 21:42, 0.4 at 22:00
        bool lowered;
    } cases[] = {{0.42f, "2026-10-17 21:42", false},
                 {0.42f, "2026-10-17 22:00", true},
                 {0.4005f, "2026-10-17 22:00", false}};
    for (const Case& c : cases) {
        keyboardClient.level = c.current;
        keyboardClient.brightnessSets.clear();
        loop.advanceTo(at(c.at));
        makeEngine()->start(); // a fresh engine forgets the last cap
        EXPECT_EQ(!keyboardClient.brightnessSets.empty(), c.lowered) << c.current << " " << c.at;
        engine.reset();
    }
}

TEST_F(PolicyTest, WithoutAUsableBacklightTheKeyboardPolicyIsInert) {
    struct Case {
        const char* name;
        bool client;
        std::optional<std::vector<std::uint64_t>> ids;
    } cases[] = {
        {"no client", false, std::vector<std::uint64_t>{7}},
        {"a client without keyboards", true, std::vector<std::uint64_t>{}},
        {"a client that cannot list them", true, std::nullopt},
    };
    int day = 17; // one night per case, the clock only going forward
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        withKeyboard = c.client;
        keyboardClient = FakeKeyboard();
        keyboardClient.ids = c.ids;
        startAt("2026-10-" + std::to_string(day) + " 22:00");
        loop.advanceTo(at("2026-10-" + std::to_string(day + 1) + " 09:00")); // into the morning
        day += 2;
        EXPECT_FALSE(engine->keyboard().usable());
        // A client that was handed over got no call either.
        EXPECT_TRUE(keyboardClient.brightnessSets.empty());
        engine.reset();
    }
}
