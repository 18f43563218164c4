#include "Curve.hpp"
#include "TestTime.hpp"

#include <gtest/gtest.h>

using namespace zelvane;
using namespace zelvane::testing;

namespace {

// Sun times at fixed wall-clock times of every day.
Curve::SunTimesSource fixedSun(const Calendar& calendar, int riseHour, int riseMinute, int setHour,
                               int setMinute, int* calls = nullptr) {
    return [=](Instant dayStart) {
        if (calls) ++*calls;
        auto day = calendar.day(dayStart);
        return SunTimes{calendar.at(day, riseHour, riseMinute),
                        calendar.at(day, setHour, setMinute)};
    };
}

} // namespace

TEST(Curve, PlanBelongsToThePreviousEveningBeforeNoon) {
    Calendar madrid = zone("Europe/Madrid");
    int calls = 0;
    auto sun = fixedSun(madrid, 7, 30, 18, 0, &calls);
    NightPlan before = Curve::plan(local(madrid, "2026-10-17 11:59:59"), madrid, 1410, sun);
    NightPlan after = Curve::plan(local(madrid, "2026-10-17 12:00:00"), madrid, 1410, sun);
    EXPECT_EQ(calls, 4);
    EXPECT_EQ(before.eveningDay, local(madrid, "2026-10-16 00:00"));
    EXPECT_EQ(after.eveningDay, local(madrid, "2026-10-17 00:00"));
    EXPECT_EQ(after.sunset, local(madrid, "2026-10-17 18:00"));
    EXPECT_EQ(after.sunrise, local(madrid, "2026-10-18 07:30"));
    EXPECT_EQ(after.morningWindowStart, local(madrid, "2026-10-18 05:00"));
    EXPECT_EQ(after.morningWindowEnd, local(madrid, "2026-10-18 12:00"));
}

TEST(Curve, BedtimeFallsOnTheEveningOrAfterMidnight) {
    struct Case {
        const char* zone;
        const char* at;
        int minutes;
        const char* expected;
    } cases[] = {
        {"Europe/Madrid", "2026-10-17 15:00", 1410, "2026-10-17 23:30"},
        {"Europe/Madrid", "2026-10-17 15:00", 30, "2026-10-18 00:30"},
        {"Europe/Madrid", "2026-10-17 15:00", 719, "2026-10-18 11:59"},
        {"Europe/Madrid", "2026-10-17 15:00", 720, "2026-10-17 12:00"},
        // Gap: 02:30 does not exist and resolves to 03:00; repeat: the first 02:30.
        {"Europe/Madrid", "2026-03-28 20:00", 150, "2026-03-29 03:00"},
        {"Europe/Madrid", "2026-10-24 20:00", 150, "2026-10-25 02:30"},
        {"America/New_York", "2026-03-07 20:00", 150, "2026-03-08 03:00"},
        {"America/New_York", "2026-10-31 20:00", 90, "2026-11-01 01:30"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " " + c.at + " " + std::to_string(c.minutes));
        Calendar calendar = zone(c.zone);
        NightPlan plan = Curve::plan(local(calendar, c.at), calendar, c.minutes,
                                     fixedSun(calendar, 7, 0, 18, 0));
        EXPECT_EQ(plan.bedtime, local(calendar, c.expected));
    }
    // The repeated hour takes its first occurrence: still summer time, 00:30 UTC.
    Calendar madrid = zone("Europe/Madrid");
    NightPlan plan =
        Curve::plan(local(madrid, "2026-10-24 20:00"), madrid, 150, fixedSun(madrid, 7, 0, 18, 0));
    EXPECT_EQ(plan.bedtime, utc("2026-10-25 00:30"));
}

TEST(Curve, LevelThroughAUsualEvening) {
    Calendar madrid = zone("Europe/Madrid");
    NightPlan plan = Curve::plan(local(madrid, "2026-10-17 13:00"), madrid, 1410,
                                 fixedSun(madrid, 7, 30, 18, 0));
    struct Case {
        const char* at;
        double level;
    } cases[] = {
        {"2026-10-17 12:00", 0},   {"2026-10-17 18:00", 0}, {"2026-10-17 18:30", 0.5},
        {"2026-10-17 19:00", 1},   {"2026-10-17 21:30", 1}, {"2026-10-17 22:00", 1.5},
        {"2026-10-17 22:30", 2},   {"2026-10-17 23:00", 2}, {"2026-10-17 23:15", 2.5},
        {"2026-10-17 23:30", 3},   {"2026-10-18 04:00", 3}, {"2026-10-18 07:30", 3},
        {"2026-10-18 07:40", 1.5}, {"2026-10-18 07:50", 0}, {"2026-10-18 11:00", 0},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(Curve::level(local(madrid, c.at), plan, std::nullopt), c.level, 1e-9) << c.at;
}

TEST(Curve, LateSunsetLetsThePreBedRampLeadTheEvening) {
    Calendar madrid = zone("Europe/Madrid");
    NightPlan plan = Curve::plan(local(madrid, "2026-06-20 13:00"), madrid, 1410,
                                 fixedSun(madrid, 6, 45, 21, 45));
    EXPECT_NEAR(Curve::level(local(madrid, "2026-06-20 21:30"), plan, std::nullopt), 1, 1e-9);
}

TEST(Curve, WakeInsideTheMorningWindowStartsTheMorningEarly) {
    Calendar madrid = zone("Europe/Madrid");
    NightPlan plan = Curve::plan(local(madrid, "2026-10-17 13:00"), madrid, 1410,
                                 fixedSun(madrid, 7, 30, 18, 0));
    Instant at0620 = local(madrid, "2026-10-18 06:20");
    EXPECT_EQ(Curve::morningStart(plan, std::nullopt), plan.sunrise);
    EXPECT_EQ(Curve::morningStart(plan, local(madrid, "2026-10-18 06:10")),
              local(madrid, "2026-10-18 06:10"));
    EXPECT_NEAR(Curve::level(at0620, plan, local(madrid, "2026-10-18 06:10")), 1.5, 1e-9);
    EXPECT_EQ(
        Curve::level(local(madrid, "2026-10-18 06:30"), plan, local(madrid, "2026-10-18 06:10")),
        0);
    for (const char* ignored : {"2026-10-18 08:00", "2026-10-18 04:59", "2026-10-18 12:00"})
        EXPECT_EQ(Curve::morningStart(plan, local(madrid, ignored)), plan.sunrise) << ignored;
    EXPECT_EQ(Curve::morningStart(plan, plan.morningWindowStart), plan.morningWindowStart);
}

TEST(Curve, PhaseThresholds) {
    Calendar madrid = zone("Europe/Madrid");
    NightPlan plan = Curve::plan(local(madrid, "2026-10-17 13:00"), madrid, 1410,
                                 fixedSun(madrid, 7, 30, 18, 0));
    Instant evening = local(madrid, "2026-10-17 20:00");
    Instant morning = local(madrid, "2026-10-18 07:35");
    struct Case {
        Instant at;
        double level;
        Phase phase;
    } cases[] = {
        {evening, 0, Phase::day},
        {evening, 0.001, Phase::day},
        {evening, 0.0011, Phase::evening},
        {evening, 1, Phase::evening},
        {evening, 1.001, Phase::evening},
        {evening, 1.0011, Phase::beforeBed},
        {evening, 2.9989, Phase::beforeBed},
        {evening, 2.999, Phase::night},
        {evening, 3, Phase::night},
        {morning, 0.5, Phase::morning},
        {morning, 0, Phase::day},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Curve::phase(c.at, plan, std::nullopt, c.level), c.phase) << c.level;
    EXPECT_EQ(text(Phase::beforeBed), "beforeBed");
}

TEST(Curve, NightAxis) {
    EXPECT_EQ(Curve::nightAxis(0), 720);
    EXPECT_EQ(Curve::nightAxis(719), 1439);
    EXPECT_EQ(Curve::nightAxis(720), 0);
    EXPECT_EQ(Curve::nightAxis(1439), 719);
    EXPECT_EQ(Curve::clockMinutes(690), 1410);
    EXPECT_EQ(Curve::clockMinutes(-30), 690);
    EXPECT_EQ(Curve::clockMinutes(1500), 780);
    for (int m = 0; m < 1440; ++m)
        ASSERT_EQ(Curve::clockMinutes(Curve::nightAxis(m)), m);
}
