#include "TimeZone.hpp"

#include <date/tz.h>
#include <fstream>
#include <functional>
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

namespace {

std::string zoneBytes(const char* name) {
    std::ifstream file(std::string("/usr/share/zoneinfo/") + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

void putBigEndian(std::string& bytes, size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
        bytes[at + size_t(i)] = char(value >> (24 - 8 * i));
}

// Where the 64-bit header of a version 2+ file starts: after the 32-bit block.
size_t secondHeader(const std::string& bytes) {
    auto count = [&](size_t i) {
        size_t at = 20 + 4 * i, value = 0;
        for (size_t k = 0; k < 4; ++k)
            value = value << 8 | std::uint8_t(bytes[at + k]);
        return value;
    };
    return 44 + count(3) * 5 + count(4) * 6 + count(5) + count(2) * 8 + count(1) + count(0);
}

} // namespace

// Damaged files are unknown zones: every count, index and offset is checked, never trusted.
TEST(TimeZone, DamagedFilesAreRefused) {
    const std::string madrid = zoneBytes("Europe/Madrid");
    ASSERT_GT(madrid.size(), 1000u);
    ASSERT_TRUE(TimeZone::parse(madrid));
    const size_t second = secondHeader(madrid);
    struct Case {
        const char* what;
        std::function<void(std::string&)> damage;
    } cases[] = {
        {"negative transition count in the first header",
         [](std::string& b) {
             b = std::string("TZif2") + std::string(15, '\0');
             for (std::uint32_t v : {0u, 0u, 0u, std::uint32_t(-12), 1u, 0u}) {
                 b += std::string(4, '\0');
                 putBigEndian(b, b.size() - 4, v);
             }
         }},
        {"huge transition count in the first header",
         [](std::string& b) { putBigEndian(b, 32, 0x7fffffff); }},
        {"huge transition count in the second header",
         [&](std::string& b) { putBigEndian(b, second + 32, 0xffffffff); }},
        {"no types", [&](std::string& b) { putBigEndian(b, second + 36, 0); }},
        {"more types than one octet indexes",
         [&](std::string& b) { putBigEndian(b, second + 36, 300); }},
        {"leap count past the end",
         [&](std::string& b) { putBigEndian(b, second + 28, 1u << 30); }},
        {"second header missing", [&](std::string& b) { b.resize(second + 10); }},
        {"data block cut short", [&](std::string& b) { b.resize(second + 60); }},
        {"type index past the types",
         [&](std::string& b) {
             // The first transition's type index follows the 64-bit transition times.
             size_t timecnt = 0;
             for (size_t k = 0; k < 4; ++k)
                 timecnt = timecnt << 8 | std::uint8_t(b[second + 32 + k]);
             b[second + 44 + timecnt * 8] = char(200);
         }},
        {"an offset of four days",
         [&](std::string& b) {
             size_t timecnt = 0;
             for (size_t k = 0; k < 4; ++k)
                 timecnt = timecnt << 8 | std::uint8_t(b[second + 32 + k]);
             putBigEndian(b, second + 44 + timecnt * 9, 4 * 86400);
         }},
        {"transitions out of order",
         [&](std::string& b) {
             for (size_t k = 0; k < 8; ++k)
                 b[second + 44 + 8 + k] = k == 0 ? char(0x80) : '\0'; // far before the first
         }},
    };
    for (const Case& c : cases) {
        std::string bytes = madrid;
        c.damage(bytes);
        EXPECT_FALSE(TimeZone::parse(bytes)) << c.what;
    }
}

// Cut anywhere, a real file is refused or read; a read zone's offsets stay within a day.
TEST(TimeZone, TruncatedFilesNeverCrash) {
    for (const char* name : {"Europe/Madrid", "America/Santiago"}) {
        const std::string whole = zoneBytes(name);
        for (size_t length = 0; length <= whole.size(); ++length) {
            auto zone = TimeZone::parse(std::string_view(whole).substr(0, length));
            if (!zone) continue;
            for (std::int64_t utc : {std::int64_t(-4e9), std::int64_t(0), std::int64_t(1.8e9),
                                     std::int64_t(4e9), std::int64_t(1e12)})
                EXPECT_LE(std::abs(zone->offset(utc)), 26 * 3600) << name << " " << length;
        }
    }
}

// A damaged footer rule costs only the rule: the recorded transitions still hold, and the
// last offset carries on.
TEST(TimeZone, DamagedFooterRulesAreDropped) {
    const std::string madrid = zoneBytes("Europe/Madrid");
    size_t footer = madrid.rfind('\n', madrid.size() - 2);
    ASSERT_NE(footer, std::string::npos);
    const std::string body = madrid.substr(0, footer + 1);
    auto lastRecorded = TimeZone::parse(body + "\n")->offset(std::int64_t(3e9));
    for (const char* rule :
         {"CET-1CEST,M3.5.0,M10.5.0/3", // the real one, as a reference
          "CET-99999999999999999999CEST,M3.5.0,M10.5.0/3",
          "CET-1CEST,M3.5.99999999999999999999,M10.5.0/3", "CET-1CEST,M13.5.0,M10.5.0/3",
          "CET-1CEST,J0,J365", "CET-1CEST,400,M10.5.0/3", "CET-1CEST,M3.5.0/999999,M10.5.0/3",
          "CET-25CEST,M3.5.0,M10.5.0/3"}) {
        auto zone = TimeZone::parse(body + rule + "\n");
        ASSERT_TRUE(zone) << rule;
        bool real = std::string_view(rule) == "CET-1CEST,M3.5.0,M10.5.0/3";
        // Mid-July 2065: summer time by the real rule; the last recorded offset otherwise.
        std::int64_t july2065 = 3014000000;
        EXPECT_EQ(zone->offset(july2065), real ? 7200 : lastRecorded) << rule;
    }
}
