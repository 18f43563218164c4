/*
 * Pins the solar calculations to fixed numbers, from the raw solar parameters up to whole sunrise
 * and sunset times. The time helpers turn wall-clock text into instants through a zone's calendar,
 * so expected times are written as local clock readings. The last test covers a day without a
 * sunrise, where the plain call gives nothing and the defaulting call still gives two times.
 */
#include "SunCalc.hpp"
#include "TestTime.hpp"

#include <gtest/gtest.h>

using namespace zelvane;
using namespace zelvane::testing;

TEST(SunCalc, SolarParametersAtTheJ2000Epoch) {
    auto parameters = SunCalc::solarParameters(utc("2000-01-01 12:00"));
    EXPECT_NEAR(parameters.equationOfTime, -3.3013, 1e-3);
    EXPECT_NEAR(parameters.declination, -23.0325, 1e-3);
}

TEST(SunCalc, SunriseAndSunsetOfKnownPlaces) {
    struct Case {
        const char* zone;
        double latitude, longitude;
        const char* day;
        const char* sunrise;
        const char* sunset;
    } cases[] = {
        {"Europe/Madrid", 40.4168, -3.7038, "2026-10-17", "08:27:41", "19:31:59"},
        {"America/New_York", 40.7128, -74.0060, "2026-06-21", "05:25:01", "20:30:45"},
        {"America/New_York", 40.7128, -74.0060, "2026-12-21", "07:16:34", "16:31:49"},
        {"Europe/London", 51.5, -0.1167, "2026-12-21", "08:03:39", "15:53:24"},
        {"Australia/Sydney", -33.8688, 151.2093, "2026-03-20", "06:57:57", "19:06:56"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " " + c.day);
        Calendar calendar = zone(c.zone);
        // Local noon puts the instant inside the named day in whichever zone the case uses.
        Instant noon = local(calendar, std::string(c.day) + " 12:00");
        auto times = SunCalc::sunTimes(noon, c.latitude, c.longitude, calendar);
        // An ASSERT leaves the whole test here, because the lines below dereference the result.
        ASSERT_TRUE(times);
        Instant expectedRise = local(calendar, std::string(c.day) + " " + c.sunrise);
        Instant expectedSet = local(calendar, std::string(c.day) + " " + c.sunset);
        // The table holds whole seconds, so a difference of up to one second is accepted.
        EXPECT_NEAR(secondsBetween(expectedRise, times->sunrise), 0, 1.0);
        EXPECT_NEAR(secondsBetween(expectedSet, times->sunset), 0, 1.0);
        // Any instant of the same local day gives the same result as its start.
        Calendar same = calendar;
        EXPECT_EQ(SunCalc::sunTimes(calendar.startOfDay(noon), c.latitude, c.longitude, same),
                  times);
        // 11 * 3600 s after noon is 23:00 of the same day, as no case falls on a clock change.
        EXPECT_EQ(SunCalc::sunTimes(noon + 11 * 3600.0, c.latitude, c.longitude, same), times);
    }
}

TEST(SunCalc, PolarDayFallsBackToSevenAndSix) {
    Calendar oslo = zone("Arctic/Longyearbyen");
    Instant day = local(oslo, "2026-06-21 10:00");
    // At 78 degrees north the sun does not set in late June, so there is no pair of times to
    // return.
    EXPECT_FALSE(SunCalc::sunTimes(day, 78.22, 15.65, oslo));
    SunTimes fallback = SunCalc::sunTimesOrDefault(day, 78.22, 15.65, oslo);
    EXPECT_EQ(fallback.sunrise, local(oslo, "2026-06-21 07:00"));
    EXPECT_EQ(fallback.sunset, local(oslo, "2026-06-21 18:00"));
}
