#include "Calendar.hpp"
#include "TestTime.hpp"

#include <cstdlib>
#include <gtest/gtest.h>

using namespace zelvane;
using namespace zelvane::testing;

TEST(Calendar, UnknownZoneIsAbsent) {
    EXPECT_FALSE(Calendar::named("Nowhere/Land"));
    EXPECT_FALSE(Calendar::named("europe/madrid"));
}

TEST(Calendar, WallTimesFollowTheGapAndRepeatPolicies) {
    struct Case {
        const char* zone;
        const char* wall;
        const char* expectedUTC;
    } cases[] = {
        {"America/New_York", "2026-03-08 02:30", "2026-03-08 07:00:00"}, // gap: end of the gap
        {"America/New_York", "2026-03-08 03:00", "2026-03-08 07:00:00"},
        {"America/New_York", "2026-11-01 01:30", "2026-11-01 05:30:00"}, // repeat: first one
        {"America/New_York", "2026-11-01 02:00", "2026-11-01 07:00:00"},
        {"Europe/Madrid", "2026-03-29 02:30", "2026-03-29 01:00:00"},
        {"Europe/Madrid", "2026-10-25 02:30", "2026-10-25 00:30:00"},
        {"Europe/Madrid", "2026-10-17 19:31", "2026-10-17 17:31:00"},
        // Mexico City has kept standard time all year since 2022.
        {"America/Mexico_City", "2026-07-01 12:00", "2026-07-01 18:00:00"},
        {"America/Mexico_City", "2026-04-05 02:30", "2026-04-05 08:30:00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " " + c.wall);
        EXPECT_EQ(dateTimeText(Calendar::utc(), local(zone(c.zone), c.wall)), c.expectedUTC);
    }
}

TEST(Calendar, StartOfADayWhoseMidnightIsSkippedIsItsFirstInstant) {
    // Chile moves from 00:00 to 01:00 on the first Sunday of September 2026.
    Calendar santiago = zone("America/Santiago");
    Instant start = santiago.startOfDay(local(santiago, "2026-09-06 15:00"));
    EXPECT_EQ(dateTimeText(Calendar::utc(), start), "2026-09-06 04:00:00");
    EXPECT_EQ(clockText(santiago, start), "01:00:00");
    EXPECT_EQ(santiago.day(start), santiago.day(start + 3600.0));
    EXPECT_LT(santiago.day(start - 1.0), santiago.day(start));
}

TEST(Calendar, WallClockAndDayOfAnInstant) {
    Calendar newYork = zone("America/New_York");
    Instant instant = utc("2026-01-01 03:59:59");
    EXPECT_EQ(newYork.wallClock(instant), (WallClock{2025, 12, 31, 22, 59, 59}));
    EXPECT_EQ(newYork.day(instant), date::local_days{date::year(2025) / 12 / 31});
    EXPECT_EQ(newYork.hour(utc("2026-07-01 16:00")), 12);
}

TEST(Calendar, CurrentZoneComesFromTZWithOrWithoutColon) {
    const char* saved = std::getenv("TZ");
    std::string previous = saved ? saved : "";
    for (const char* tz : {"Europe/Madrid", ":Europe/Madrid"}) {
        setenv("TZ", tz, 1);
        EXPECT_EQ(Calendar::current().identifier(), "Europe/Madrid") << tz;
    }
    setenv("TZ", "Nowhere/Land", 1);
    EXPECT_NE(Calendar::current().identifier(), "Nowhere/Land");
    if (saved)
        setenv("TZ", previous.c_str(), 1);
    else
        unsetenv("TZ");
}
