/*
 * Checks how a time zone's name becomes a place on the map. The tests climb in steps: one
 * coordinate field is parsed, a table row is found by its zone name, a link line gives the name an
 * alias stands for, and finally locate combines these over several names. Except for one test that
 * reads the host's own data, the tables are passed in as text, so the results do not depend on the
 * machine.
 */
#include "ZoneTable.hpp"

#include <gtest/gtest.h>

using namespace zelvane;

// A field is a signed latitude followed by a signed longitude, with two and three digits of
// degrees, then minutes and optionally seconds. The sign covers the whole sum: "-00341" is -(3 +
// 41/60), about -3.683, and not -3 + 0.683. Fields without minutes, without a leading sign or
// without a longitude give nothing.
TEST(ZoneCoordinates, ParsesISO6709Fields) {
    struct Case {
        const char* field;
        std::optional<Coordinates> expected;
    } cases[] = {
        {"+4024-00341", Coordinates{40.4, -(3 + 41 / 60.0)}},
        {"+404251-0740023", Coordinates{40 + 42 / 60.0 + 51 / 3600.0, -(74 + 23 / 3600.0)}},
        {"-3352+15113", Coordinates{-(33 + 52 / 60.0), 151 + 13 / 60.0}},
        {"4024-00341", std::nullopt},
        {"+40-003", std::nullopt},
        {"+4024", std::nullopt},
        {"+40a4-00341", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        auto parsed = ZoneCoordinates::parse(c.field);
        // Both sides must agree on having a value before either is dereferenced; after this,
        // skipping an empty parse also covers an empty expectation.
        ASSERT_EQ(parsed.has_value(), c.expected.has_value());
        if (!parsed) continue;
        EXPECT_NEAR(parsed->latitude, c.expected->latitude, 1e-12);
        EXPECT_NEAR(parsed->longitude, c.expected->longitude, 1e-12);
    }
}

TEST(ZoneCoordinates, LooksUpTheFirstLineNamingTheZone) {
    // Fields are separated by tabs, with the coordinates second and the zone name third. The rows
    // mix valid ones with comments, a bad field before a good one for the same zone, and both
    // kinds of line ending.
    const std::string table = "# comment\tES\t+4024-00341\tEurope/Madrid\n"
                              "#ES\t+4024-00341\tEurope/Berlin\n"
                              "ES\t+4024-00341\tEurope/Madrid\n"
                              "XX\tbad\tAmerica/Bad\n"
                              "XX\t+0000+00000\tAmerica/Bad\n"
                              "CR\t+0956-08405\tAmerica/Costa_Rica\r\n"
                              "CL\t-3327-07040\tAmerica/Santiago\tmost of Chile\r\n"
                              "\n"
                              "NOTABS\n";
    EXPECT_EQ(ZoneCoordinates::lookup("Europe/Madrid", table),
              ZoneCoordinates::parse("+4024-00341"));
    EXPECT_FALSE(ZoneCoordinates::lookup("Europe/Berlin", table)); // commented out
    EXPECT_FALSE(ZoneCoordinates::lookup("America/Bad", table));   // the first line decides
    EXPECT_FALSE(ZoneCoordinates::lookup("europe/madrid", table));
    EXPECT_FALSE(ZoneCoordinates::lookup("America/Costa_Rica", table)); // keeps its CR
    EXPECT_FALSE(ZoneCoordinates::lookup("NOTABS", table));
    EXPECT_TRUE(ZoneCoordinates::lookup("America/Santiago", table)); // the CR is in field 4
}

TEST(ZoneCoordinates, ReadsTheSystemTable) {
    // Without a table argument the row comes from the host, so this needs a zone table installed
    // there.
    auto madrid = ZoneCoordinates::lookup("Europe/Madrid");
    ASSERT_TRUE(madrid);
    EXPECT_NEAR(madrid->latitude, 40.4, 1e-9);
    // UTC is a time scale without a principal city, so it has no coordinates to find.
    EXPECT_FALSE(ZoneCoordinates::lookup("UTC"));
}

TEST(ZoneCoordinates, FindsTheTargetOfALinkLine) {
    // A link line is a keyword, the target and then the alias, split by any run of spaces or tabs.
    // The keyword may be shortened and in either case, as "L", "Li" and "LINK" show.
    const std::string links = "# Link\tTARGET\t\tLINK-NAME\n"
                              "Link\tAmerica/Los_Angeles\tUS/Pacific\n"
                              "L Asia/Kolkata Asia/Calcutta\n"
                              "LINK  Europe/Kyiv  Europe/Kiev  # renamed in 2022\n"
                              "Li Asia/Tokyo Japan\r\n"
                              "Z Europe/Madrid -0:14:44 - LMT 1901\n"
                              "Leap 2016 Dec 31 23:59:60 + S\n"
                              "# Link Europe/London GB\n"
                              "Link Europe/Dublin\n";
    const struct {
        const char* name;
        // Empty when the name is not an alias.
        std::optional<std::string> target;
    } cases[] = {
        {"US/Pacific", "America/Los_Angeles"},
        {"Asia/Calcutta", "Asia/Kolkata"},     // tzdata.zi's form
        {"Europe/Kiev", "Europe/Kyiv"},        // with a comment
        {"Japan", "Asia/Tokyo"},               // a carriage return
        {"EST5EDT", "America/New_York"},       // a System V name
        {"GB", std::nullopt},                  // commented out
        {"Europe/Madrid", std::nullopt},       // a zone, not a link
        {"S", std::nullopt},                   // a leap second line
        {"Europe/Dublin", std::nullopt},       // no name
        {"America/Los_Angeles", std::nullopt}, // a target is no link
        {"us/pacific", std::nullopt},          // names are exact
    };
    // EST5EDT stands in none of the lines above, so its target does not come from the text passed
    // in.
    for (const auto& c : cases)
        EXPECT_EQ(ZoneCoordinates::linkTarget(c.name, links), c.target) << c.name;
}

TEST(ZoneCoordinates, AZoneIsFoundByEachOfItsNames) {
    const std::string table = "US\t+340308-1181434\tAmerica/Los_Angeles\tPacific\n"
                              "IN\t+2232+08822\tAsia/Kolkata\n"
                              "US\t+404251-0740023\tAmerica/New_York\tEastern (most areas)\n"
                              "ES\t+4024-00341\tEurope/Madrid\tSpain (mainland)\n";
    // Each line reads target first: Asia/Old_Calcutta leads to Asia/Calcutta, that to
    // Asia/Kolkata, and only this last name has a row in the table. The two Loop lines point at
    // each other, so following links needs an end of its own.
    const std::string links = "L Asia/Kolkata Asia/Calcutta\n"
                              "L Asia/Calcutta Asia/Old_Calcutta\n"
                              "L Etc/UTC UTC\n"
                              "L Loop/B Loop/A\nL Loop/A Loop/B\n";
    // The expected places are read from the same table by lookup, so the results can be compared
    // exactly, without a tolerance.
    auto la = ZoneCoordinates::lookup("America/Los_Angeles", table);
    auto kolkata = ZoneCoordinates::lookup("Asia/Kolkata", table);
    auto madrid = ZoneCoordinates::lookup("Europe/Madrid", table);
    const struct {
        // Names for one and the same zone. US/Pacific is in neither text here, so its case is
        // settled by the second name. A "posix/" or "right/" prefix must come off before the table
        // or the links can match.
        std::vector<std::string> names;
        std::optional<Coordinates> place;
    } cases[] = {
        {{"Europe/Madrid"}, madrid},
        {{"US/Pacific", "America/Los_Angeles"}, la}, // the file's link, resolved
        {{"Asia/Calcutta"}, kolkata},                // an alias in the link lines
        {{"Asia/Old_Calcutta"}, kolkata},            // an alias of an alias
        {{"EST5EDT"}, ZoneCoordinates::lookup("America/New_York", table)},
        {{"posix/Europe/Madrid"}, madrid},
        {{"right/Asia/Calcutta"}, kolkata},
        {{"UTC", "Etc/UTC"}, std::nullopt}, // no place at all
        {{"Etc/GMT-9"}, std::nullopt},
        {{"Loop/A"}, std::nullopt}, // links that go round end
        {{"Nowhere/Else"}, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ZoneCoordinates::locate(c.names, table, links), c.place) << c.names.front();
}
