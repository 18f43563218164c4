#include "Program.hpp"
#include "ScheduleReport.hpp"
#include "TempDir.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <sys/stat.h>

using namespace zelvane;
using namespace zelvane::testing;

namespace {

const std::filesystem::path fixtures = ZELVANE_FIXTURES;
const std::string program = ZELVANE_BINARY;

struct Report {
    std::string firstLine, rest;
    int status;
};

// The real program in a zone, on a copy of a fixture's storage directory.
Report runReport(const TempDir& home, const std::string& zone, const std::string& words) {
    auto result = runProgram("TZ=" + zone + " XDG_DATA_HOME=" + quoted(home.path()) + " " +
                             quoted(program) + " " + words);
    size_t end = result.output.find('\n');
    if (end == std::string::npos) return {result.output, "", result.status};
    return {result.output.substr(0, end), result.output.substr(end + 1), result.status};
}

void copyFixture(const std::string& name, const TempDir& home) {
    std::filesystem::create_directories(home / "Zelvane");
    for (const char* file : {"settings.json", "sleep-history.json"})
        if (std::filesystem::exists(fixtures / name / file))
            std::filesystem::copy_file(fixtures / name / file, home / "Zelvane" / file);
}

} // namespace

TEST(ScheduleReport, WholeNightsMatchTheirGoldenReports) {
    struct Case {
        const char* fixture;
        const char* zone;
        const char* date;
    } cases[] = {
        // Clocks go back in the small hours of the 25th: a row time repeats.
        {"report-madrid", "Europe/Madrid", "2026-10-24"},
        // Clocks go forward in the small hours of the 8th: an hour of rows is skipped.
        {"report-newyork", "America/New_York", "2026-03-07"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        TempDir home;
        copyFixture(c.fixture, home);
        Report report = runReport(home, c.zone, std::string("--print-schedule ") + c.date);
        EXPECT_EQ(report.status, 0);
        EXPECT_EQ(report.rest, readText(fixtures / c.fixture / "expected.txt"));
        // The first line describes the present moment: compare its form only.
        EXPECT_TRUE(std::regex_match(
            report.firstLine,
            std::regex(R"(Now: level \d\.\d\d, \d+K, \d+%, (day|evening|beforeBed|night|morning))"
                       R"((, paused until \d\d:\d\d)?)")))
            << report.firstLine;
        // Nothing was written.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home / "Zelvane"), {}),
                  std::distance(std::filesystem::directory_iterator(fixtures / c.fixture), {}) - 1);
    }
}

TEST(ScheduleReport, RowsRunFromNoonToNoonWithFixedWidths) {
    TempDir home;
    Report report = runReport(home, "Europe/Madrid", "--print-schedule 2026-10-17");
    EXPECT_NE(report.rest.find("Night of 2026-10-17: sunset 19:31, bedtime 23:30, sunrise 08:28\n"),
              std::string::npos);
    EXPECT_NE(report.rest.find("Location: 40.4000, -3.6833 (time zone Europe/Madrid)\n"),
              std::string::npos);
    EXPECT_NE(report.rest.find("Bedtime: 23:30 (default), warmth medium\n"), std::string::npos);
    EXPECT_NE(report.rest.find(
                  "\ntime   level  kelvin  bright  phase\n12:00   0.00    6500    100%  day\n"),
              std::string::npos);
    EXPECT_EQ(report.rest.substr(report.rest.size() - 34), "12:00   0.00    6500    100%  day\n");
    EXPECT_EQ(std::count(report.rest.begin(), report.rest.end(), '\n'), 5 + 49);
}

TEST(ScheduleReport, DateMustBeStrict) {
    for (const char* bad : {"17.10.2026", "tomorrow", "2026-1-7", "2026-02-30", "--gamma"}) {
        TempDir home;
        Report report = runReport(home, "Europe/Madrid", std::string("--print-schedule ") + bad);
        EXPECT_EQ(report.firstLine, "Date must look like 2026-10-17") << bad;
        EXPECT_EQ(report.rest, "") << bad;
        EXPECT_EQ(report.status, 0);
    }
    EXPECT_TRUE(ScheduleReport::parseDate("2026-10-17"));
    EXPECT_TRUE(ScheduleReport::parseDate("2028-02-29"));
    EXPECT_FALSE(ScheduleReport::parseDate("2026-10-17 "));
}

TEST(ScheduleReport, WordAnywhereAndTodayWhenLast) {
    TempDir home;
    Report report = runReport(home, "Europe/Madrid", "unrelated --print-schedule");
    EXPECT_EQ(report.status, 0);
    EXPECT_EQ(report.firstLine.rfind("Now: level ", 0), 0u);
    EXPECT_NE(report.rest.find("Night of "), std::string::npos);
}

// A zone file that does not read is an unknown zone: the report still prints, in the zone
// the system falls back to, as it would for a name with no file at all.
TEST(ScheduleReport, DamagedZoneFilesAreUnknownZones) {
    TempDir home;
    std::filesystem::create_directories(home / "tz");
    std::string negativeCounts = std::string("TZif2") + std::string(15, '\0');
    for (unsigned value : {0u, 0u, 0u, 0xfffffff4u, 1u, 0u})
        for (int shift = 24; shift >= 0; shift -= 8)
            negativeCounts += char(value >> shift);
    std::ifstream madrid("/usr/share/zoneinfo/Europe/Madrid", std::ios::binary);
    std::string real(std::istreambuf_iterator<char>(madrid), {});
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"NegativeCounts", negativeCounts},
        {"Cut", real.substr(0, 300)},
        {"Empty", ""},
        {"Text", "Europe/Madrid\n"},
    };
    auto report = [&](const std::string& zone) {
        auto result = runProgram("TZDIR=" + quoted(home / "tz") + " TZ=" + zone +
                                 " XDG_DATA_HOME=" + quoted(home.path()) + " " + quoted(program) +
                                 " --print-schedule 2026-10-17");
        // Everything after the first line, which tells the moment.
        size_t end = result.output.find('\n');
        return std::pair{result.status,
                         end == std::string::npos ? std::string() : result.output.substr(end + 1)};
    };
    auto unknown = report("Nowhere/Land");
    ASSERT_EQ(unknown.first, 0);
    ASSERT_NE(unknown.second.find("Night of"), std::string::npos) << unknown.second;
    for (const Case& c : cases) {
        writeText(home / "tz" / c.name, c.bytes);
        EXPECT_EQ(report(c.name), unknown) << c.name;
    }
}

// FIFOs and a device in place of the stored files and the zone file neither block nor eat
// memory: they read as missing, and the report prints.
TEST(ScheduleReport, FIFOsAndDevicesInPlaceOfStoredFilesDoNotBlock) {
    TempDir home;
    std::filesystem::create_directories(home / "Zelvane");
    std::filesystem::create_directories(home / "tz");
    for (const char* name : {"Zelvane/settings.json", "Zelvane/sleep-history.json", "tz/Fifo"})
        ASSERT_EQ(::mkfifo((home / name).c_str(), 0644), 0) << name;
    std::filesystem::create_symlink("/dev/zero", home / "Zelvane/display-events.log");
    // The time limit only bounds a failure of this test; a working program needs none.
    auto result = runProgram("timeout 120 env TZDIR=" + quoted(home / "tz") +
                             " TZ=Fifo XDG_DATA_HOME=" + quoted(home.path()) + " " +
                             quoted(program) + " --print-schedule 2026-10-17");
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(result.output.find("Night of"), std::string::npos) << result.output;
}
