#include "TimeZone.hpp"

#include <date/tz.h>
#include <gtest/gtest.h>

using namespace zelvane;

// Every offset agrees with the date library's reading of the same database, every half hour
// of years across the recorded transitions (that library stops at the files' last recorded
// transition, in 2037, so later years are checked below).
TEST(TimeZone, AgreesWithTheDateLibrary) {
    const char* zones[] = {"Europe/Madrid",    "America/New_York",    "America/Santiago",
                           "Australia/Sydney", "America/Mexico_City", "Asia/Kolkata",
                           "Pacific/Chatham",  "Africa/Casablanca",   "America/Asuncion",
                           "Europe/Dublin",    "Australia/Lord_Howe", "UTC"};
    for (const char* name : zones) {
        SCOPED_TRACE(name);
        auto zone = TimeZone::load(name);
        ASSERT_TRUE(zone);
        const date::time_zone* reference = date::locate_zone(name);
        for (std::int64_t year : {1970, 2000, 2025, 2026, 2027, 2037}) {
            std::int64_t start =
                std::int64_t(
                    date::sys_days(date::year(int(year)) / 1 / 1).time_since_epoch().count()) *
                86400;
            for (std::int64_t utc = start; utc < start + 366 * 86400; utc += 1800) {
                auto info = reference->get_info(date::sys_seconds(std::chrono::seconds(utc)));
                ASSERT_EQ(zone->offset(utc), info.offset.count()) << year << " " << utc;
            }
        }
    }
}

// Beyond the recorded transitions the rule at the end of each file decides.
TEST(TimeZone, FooterRulesCarryOnAfterTheLastTransition) {
    auto utc = [](int y, unsigned m, unsigned d, int h) {
        return std::int64_t(date::sys_days(date::year(y) / m / d).time_since_epoch().count()) *
                   86400 +
               h * 3600;
    };
    struct Case {
        const char* zone;
        std::int64_t at;
        std::int64_t offset;
    } cases[] = {
        {"Europe/Madrid", utc(2040, 3, 25, 0) + 3599, 3600}, // last Sunday of March, 01:00 UTC
        {"Europe/Madrid", utc(2040, 3, 25, 1), 7200},
        {"Europe/Madrid", utc(2040, 10, 28, 0) + 3599, 7200},
        {"Europe/Madrid", utc(2040, 10, 28, 1), 3600},
        {"America/New_York", utc(2041, 3, 10, 7), -4 * 3600}, // second Sunday of March, 02:00
        {"America/New_York", utc(2041, 3, 10, 7) - 1, -5 * 3600},
        {"Australia/Sydney", utc(2045, 1, 1, 0), 11 * 3600}, // southern summer
        {"Australia/Sydney", utc(2045, 7, 1, 0), 10 * 3600},
        {"America/Santiago", utc(2050, 1, 15, 12), -3 * 3600},
        {"America/Santiago", utc(2050, 7, 15, 12), -4 * 3600},
        {"America/Mexico_City", utc(2050, 7, 1, 12), -6 * 3600},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TimeZone::load(c.zone)->offset(c.at), c.offset) << c.zone << " " << c.at;
}

TEST(TimeZone, RejectsPathsAndDamagedFiles) {
    EXPECT_FALSE(TimeZone::load("../../etc/passwd"));
    EXPECT_FALSE(TimeZone::load("/etc/passwd"));
    EXPECT_FALSE(TimeZone::load(""));
    EXPECT_FALSE(TimeZone::load("Nowhere/Land"));
    EXPECT_FALSE(TimeZone::parse("TZif2 but nothing else"));
    EXPECT_FALSE(TimeZone::parse(""));
    EXPECT_EQ(TimeZone::utc()->offset(0), 0);
    EXPECT_EQ(TimeZone::load("Europe/Madrid"), TimeZone::load("Europe/Madrid")); // loaded once
}
