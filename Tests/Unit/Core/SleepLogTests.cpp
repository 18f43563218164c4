/*
 * Pins down how display-on and display-off log lines become nights of sleep, and what is then
 * worked out from those nights. Text goes either through SleepLog::parse in one call or piece by
 * piece through an EventReader, whose events SleepLog::nights then turns into nights; merge,
 * typicalBedtime and wake take finished nights. The tests share just a constant Madrid calendar
 * and small helpers that build log lines or compare results, so they can run in any order. Where
 * no fixed answer is written out, a second route supplies it: the text read whole, or a plain
 * search from each display-off with wakeUp.
 */
#include "SleepLog.hpp"
#include "TestTime.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <gtest/gtest.h>
#include <random>
#include <set>
#include <sstream>

using namespace zelvane;
using namespace zelvane::testing;

namespace {

// Parsing needs a calendar because the hour that lets a night start, and the date a night is keyed
// by, are local ones, while the log's own offset fixes the instant.
const Calendar madrid = zone("Europe/Madrid");

// A power-log line at a Madrid wall-clock time (October: +0200).
std::string line(const std::string& when, bool on, const std::string& offset = "+0200") {
    // The year and month are fixed, so callers pass a day and a time such as "14 23:00:00". The
    // default offset matches Madrid up to the change back on the 25th; a later day would need
    // "+0100" to stay at the same wall-clock time.
    return "2026-10-" + when + " " + offset + " Notification\tDisplay is turned " +
           (on ? "on" : "off") + "\n";
}

// The key is a full date such as "2026-10-14", but the two times leave out year and month, which
// expectNights puts in front: "15 07:00:00" becomes 2026-10-15 07:00:00 in Madrid.
struct Night {
    const char* key;
    const char* asleep;
    const char* awake;
};

// Nights are compared position by position, so their order counts as well as their content.
void expectNights(const std::string& log, std::vector<Night> expected) {
    auto nights = SleepLog::parse(log, madrid);
    // A fatal check, since the loop below indexes both lists with the same i. It leaves just this
    // helper: the calling test carries on with its next case.
    ASSERT_EQ(nights.size(), expected.size()) << log;
    for (size_t i = 0; i < nights.size(); ++i) {
        EXPECT_EQ(nights[i].night, expected[i].key);
        EXPECT_EQ(nights[i].asleep, local(madrid, std::string("2026-10-") + expected[i].asleep));
        EXPECT_EQ(nights[i].awake, local(madrid, std::string("2026-10-") + expected[i].awake));
    }
}

SleepNight night(const std::string& key, Instant asleep, Instant awake) {
    return {key, asleep, awake};
}

} // namespace

// A display-off from 20:00 to 05:59 local time can start a night. The night ends at the next
// display-on that is not a brief check, meaning one followed by a display-off in under 15 minutes,
// and it must last at least three hours. Each evening gives at most one night, from the earliest
// display-off that meets all this.
TEST(SleepLogParse, FindsNights) {
    // Two cases traced. Brief check: on at 02:00 and off at 02:10 is 10 minutes, so that return is
    // passed over and the night runs from 23:00 to 07:00. Return too soon: on at 01:30 and off at
    // 02:30 is an hour, so 01:30 is a real return, but 23:00 to 01:30 is just 2.5 hours. The 23:00
    // start is dropped, and 02:30 to 07:00, 4.5 hours, becomes the night, still keyed 2026-10-14.
    struct Case {
        const char* name;
        std::string log;
        std::vector<Night> nights;
    } cases[] = {
        {"empty", "", {}},
        {"no phrase", "2026-10-14 23:00:00 +0200 Sleep\tEntering Sleep state\n", {}},
        {"plain night",
         line("14 23:00:00", false) + line("15 07:00:00", true),
         {{"2026-10-14", "14 23:00:00", "15 07:00:00"}}},
        {"brief check at 02:00",
         line("14 23:00:00", false) + line("15 02:00:00", true) + line("15 02:10:00", false) +
             line("15 07:00:00", true) + line("15 08:00:00", false),
         {{"2026-10-14", "14 23:00:00", "15 07:00:00"}}},
        {"real return too soon, later display-off starts the night",
         line("14 23:00:00", false) + line("15 01:30:00", true) + line("15 02:30:00", false) +
             line("15 07:00:00", true),
         {{"2026-10-14", "15 02:30:00", "15 07:00:00"}}},
        {"no return", line("14 23:00:00", false), {}},
        {"earlier display-off of the same evening wins",
         line("14 21:00:00", false) + line("14 23:00:00", false) + line("15 07:00:00", true),
         {{"2026-10-14", "14 21:00:00", "15 07:00:00"}}},
        {"exactly three hours counts",
         line("14 23:00:00", false) + line("15 02:00:00", true),
         {{"2026-10-14", "14 23:00:00", "15 02:00:00"}}},
        {"just under three hours does not",
         line("14 23:00:01", false) + line("15 02:00:00", true),
         {}},
        {"display-off exactly 15 minutes after a return is no brief check",
         line("14 23:00:00", false) + line("15 03:00:00", true) + line("15 03:15:00", false) +
             line("15 07:00:00", true),
         {{"2026-10-14", "14 23:00:00", "15 03:00:00"}}},
        {"19:59 never starts a night", line("14 19:59:00", false) + line("15 07:00:00", true), {}},
        {"20:00 can",
         line("14 20:00:00", false) + line("15 07:00:00", true),
         {{"2026-10-14", "14 20:00:00", "15 07:00:00"}}},
        {"05:59 can, keyed by the evening before",
         line("15 05:59:00", false) + line("15 09:00:00", true),
         {{"2026-10-14", "15 05:59:00", "15 09:00:00"}}},
        {"06:00 cannot", line("15 06:00:00", false) + line("15 10:00:00", true), {}},
        {"out-of-order lines, two nights sorted by key",
         line("16 07:00:00", true) + line("15 23:30:00", false) + line("15 07:00:00", true) +
             line("14 23:00:00", false),
         {{"2026-10-14", "14 23:00:00", "15 07:00:00"},
          {"2026-10-15", "15 23:30:00", "16 07:00:00"}}},
        {"the offset in the text decides the instant",
         line("14 21:00:00", false, "+0000") + line("15 05:00:00", true, "+0000"),
         {{"2026-10-14", "14 23:00:00", "15 07:00:00"}}},
    };
    for (const Case& c : cases) {
        // Names the case in failures reported from inside expectNights, which would otherwise
        // point at the helper alone.
        SCOPED_TRACE(c.name);
        expectNights(c.log, c.nights);
    }
}

// A line whose timestamp is off by even one character or names an impossible date or time yields
// no event, and it does not disturb its neighbours.
TEST(SleepLogParse, SkipsLinesWithoutAStrictTimestampAndAcceptsAnyLineEnd) {
    std::string good = line("14 23:00:00", false) + line("15 07:00:00", true);
    const char* damaged[] = {
        "Display is turned off\n",                                // too short
        "2026-10-14 23:00 +0200 ....... Display is turned off\n", // no seconds
        "2026-10-14T23:00:00 +0200 Notification Display is turned off\n",
        "2026-10-14 23:00:00 0200 Notification  Display is turned off\n",
        "2026-02-30 23:00:00 +0200 Notification Display is turned off\n", // no such date
        "2026-10-14 24:00:00 +0200 Notification Display is turned off\n",
        " 2026-10-14 23:00:00 +0200 Notification Display is turned off\n",
    };
    for (const char* bad : damaged) {
        SCOPED_TRACE(bad);
        // A lone display-on makes no night, so one would appear here if the damaged line were
        // taken for a display-off. The second check shows that the good lines after it are still
        // read.
        expectNights(std::string(bad) + line("15 07:00:00", true), {});
        expectNights(std::string(bad) + good, {{"2026-10-14", "14 23:00:00", "15 07:00:00"}});
    }
    for (const char* end : {"\r\n", "\r"}) {
        std::string log = good;
        // The line breaks go through a placeholder. Replacing "\n" directly with "\r\n" would find
        // the new "\n" again on each pass and never end. The text must therefore hold no "#" of
        // its own.
        for (size_t at; (at = log.find('\n')) != std::string::npos;)
            log.replace(at, 1, "#");
        for (size_t at; (at = log.find('#')) != std::string::npos;)
            log.replace(at, 1, end);
        expectNights(log, {{"2026-10-14", "14 23:00:00", "15 07:00:00"}});
    }
    // A line naming both events is a display-off line.
    expectNights("2026-10-14 23:00:00 +0200 Display is turned on, then Display is turned off\n" +
                     line("15 07:00:00", true),
                 {{"2026-10-14", "14 23:00:00", "15 07:00:00"}});
}

// The offset is subtracted to reach UTC: 23:00 at -0530 is 23:00 plus 5:30, which is 04:30 the
// next day.
TEST(SleepLogParse, TimestampIsStrict) {
    EXPECT_EQ(SleepLog::parseTimestamp("2026-10-14 23:00:00 +0200"), utc("2026-10-14 21:00:00"));
    EXPECT_EQ(SleepLog::parseTimestamp("2026-10-14 23:00:00 -0530"), utc("2026-10-15 04:30:00"));
    // "+02:0" is as long as a valid offset, so it has to fail on its characters and not on its
    // length. "+0060" fails because the minutes of an offset stop at 59.
    for (const char* bad : {"2026-10-14 23:00:00 +02:0", "2026-13-01 00:00:00 +0000",
                            "2026-10-14 23:60:00 +0000", "2026-10-14 23:00:00 +0060", "x"})
        EXPECT_FALSE(SleepLog::parseTimestamp(bad)) << bad;
}

// The key changes at local noon, not at midnight: 11:59 on the 15th still belongs to the 14th, and
// 12:00 starts the 15th. Stepping back a day also crosses month and year, as 1 January 03:00 gives
// 2025-12-31.
TEST(SleepLog, NightKeyBelongsToTheEvening) {
    EXPECT_EQ(SleepLog::nightKey(local(madrid, "2026-03-14 23:40"), madrid), "2026-03-14");
    EXPECT_EQ(SleepLog::nightKey(local(madrid, "2026-03-15 00:30"), madrid), "2026-03-14");
    EXPECT_EQ(SleepLog::nightKey(local(madrid, "2026-03-15 11:59"), madrid), "2026-03-14");
    EXPECT_EQ(SleepLog::nightKey(local(madrid, "2026-03-15 12:00"), madrid), "2026-03-15");
    EXPECT_EQ(SleepLog::nightKey(local(madrid, "2026-01-01 03:00"), madrid), "2025-12-31");
}

// Merging goes by key: a fresh night replaces the stored one with the same key, and the result is
// sorted by key and cut to the 60 latest.
TEST(SleepLogMerge, FreshNightsReplaceStoredOnesAndSixtyAreKept) {
    Instant base = utc("2026-01-01 22:00");
    // The key counts in months of 28 days, so it is a well-formed date and rises with the day: day
    // 0 is 2026-01-01, day 28 is 2026-02-01, day 60 is 2026-03-05. From day 28 on it no longer
    // matches the date of the instants. The shift moves both times but leaves the key alone, which
    // gives two different nights that collide.
    auto make = [&](int day, double shift = 0) {
        char key[32];
        std::snprintf(key, sizeof key, "2026-%02d-%02d", 1 + day / 28, 1 + day % 28);
        return night(key, base + day * 86400.0 + shift, base + day * 86400.0 + 30000 + shift);
    };
    std::vector<SleepNight> fresh{make(3), make(1), make(2)};
    std::vector<SleepNight> sorted{make(1), make(2), make(3)};
    EXPECT_EQ(SleepLog::merge({}, fresh), sorted);
    EXPECT_EQ(SleepLog::merge(sorted, sorted), sorted);
    // Index 1 is the night of day 2, between days 1 and 3, so the fresh version must take the old
    // one's place rather than be added beside it.
    EXPECT_EQ(SleepLog::merge(sorted, {make(2, 600)})[1], make(2, 600));
    EXPECT_EQ(SleepLog::merge({make(2), make(2, 60)}, {})[0], make(2, 60)); // last duplicate wins

    std::vector<SleepNight> many;
    for (int day = 0; day < 61; ++day)
        many.push_back(make(day));
    // Days 0 to 60 are 61 nights, one too many. The oldest goes, so the list starts at day 1.
    auto merged = SleepLog::merge(many, {});
    ASSERT_EQ(merged.size(), 60u);
    EXPECT_EQ(merged.front(), make(1));
    EXPECT_EQ(merged.back(), make(60));
}

// At least three nights are needed; the result pairs the bedtime in minutes after midnight with
// the number of nights used.
TEST(SleepLogTypicalBedtime, MedianOnTheNightAxisRoundedToFifteenMinutes) {
    Instant now = local(madrid, "2026-10-20 15:00");
    // Days are counted back by calendar date, not by evening: at(2, "00:10") is early on 18
    // October and so is keyed to the 17th. Together with at(4, "23:50") and at(1, "00:20") it
    // gives three evenings in a row.
    auto at = [&](int daysBack, const char* clock) {
        date::local_days day = madrid.day(now) - date::days(daysBack);
        date::year_month_day ymd(day);
        char text[32];
        std::snprintf(text, sizeof text, "%04d-%02u-%02u %s", int(ymd.year()),
                      unsigned(ymd.month()), unsigned(ymd.day()), clock);
        Instant asleep = local(madrid, text);
        return night(SleepLog::nightKey(asleep, madrid), asleep, asleep + 28000.0);
    };
    // Three nights: the median 23:20 rounds to 23:15. Across midnight: the order is 23:50, 00:10,
    // 00:20, so the median 00:10 rounds to 00:15, which is 15. Even count: the middle two, 23:07
    // and 23:08, average 23:07:30, exactly halfway, and go up to 23:15; dropping the half minute
    // first would give 23:00.
    struct Case {
        const char* name;
        std::vector<SleepNight> nights;
        std::optional<SleepLog::LearnedBedtime> expected;
    } cases[] = {
        {"two nights", {at(3, "23:05"), at(2, "23:20")}, std::nullopt},
        {"three nights",
         {at(3, "23:05"), at(2, "23:20"), at(1, "23:50")},
         SleepLog::LearnedBedtime{23 * 60 + 15, 3}},
        {"across midnight",
         {at(4, "23:50"), at(2, "00:10"), at(1, "00:20")},
         SleepLog::LearnedBedtime{15, 3}},
        {"even count, mean before rounding",
         {at(4, "22:30"), at(3, "23:07"), at(2, "23:08"), at(1, "23:50")},
         SleepLog::LearnedBedtime{23 * 60 + 15, 4}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SleepLog::typicalBedtime(c.nights, now, madrid), c.expected) << c.name;

    // Twenty nights: only the fourteen latest count.
    std::vector<SleepNight> twenty;
    for (int back = 20; back >= 15; --back)
        twenty.push_back(at(back, "21:00"));
    for (int back = 14; back >= 1; --back)
        twenty.push_back(at(back, "23:30"));
    // The median is 23:30 even over all twenty nights, as just six of them are at 21:00. The count
    // of 14 is what shows that the older ones were left out.
    EXPECT_EQ(SleepLog::typicalBedtime(twenty, now, madrid),
              (SleepLog::LearnedBedtime{23 * 60 + 30, 14}));
}

TEST(SleepLogTypicalBedtime, WindowIncludesBothEnds) {
    Instant now = utc("2026-10-20 12:00");
    auto nightAt = [](Instant asleep) { return night("k", asleep, asleep + 30000.0); };
    // Two nights are one short of the minimum, so a bedtime comes back exactly when the extra
    // night is counted.
    std::vector<SleepNight> base{nightAt(now - 86400.0 * 2), nightAt(now - 86400.0 * 3)};
    auto with = [&](Instant extra) {
        auto nights = base;
        nights.push_back(nightAt(extra));
        return SleepLog::typicalBedtime(nights, now, Calendar::utc()).has_value();
    };
    // 1814400 seconds are 21 days. A night exactly that old counts, as does one starting at this
    // very moment; one second beyond either end does not.
    EXPECT_TRUE(with(now - 1814400.0));
    EXPECT_TRUE(with(now));
    EXPECT_FALSE(with(now - 1814401.0));
    EXPECT_FALSE(with(now + 1.0));
}

// The window includes its start and excludes its end. Of the wake-ups inside it the latest wins,
// so 06:40 beats 06:00, while the one a day later lies outside and is ignored.
TEST(SleepLogWake, LatestNightInTheMorningWindow) {
    NightPlan plan{utc("2026-10-17 00:00"), utc("2026-10-17 18:00"), utc("2026-10-17 23:30"),
                   utc("2026-10-18 07:30"), utc("2026-10-18 05:00"), utc("2026-10-18 12:00")};
    auto awakeAt = [](Instant awake) { return night("k", awake - 30000.0, awake); };
    EXPECT_FALSE(SleepLog::wake(plan, {}));
    EXPECT_FALSE(SleepLog::wake(plan, {awakeAt(plan.morningWindowEnd)}));
    EXPECT_EQ(SleepLog::wake(plan, {awakeAt(plan.morningWindowStart)}), plan.morningWindowStart);
    EXPECT_EQ(
        SleepLog::wake(plan, {awakeAt(utc("2026-10-18 06:00")), awakeAt(utc("2026-10-18 06:40")),
                              awakeAt(utc("2026-10-19 06:00"))}),
        utc("2026-10-18 06:40"));
}

// The two Madrid instants are one second apart, yet the wall clock jumps from 02:59:59 back to
// 02:00:00. The offset alone keeps the repeated hour unambiguous, which is why it has to be
// written for the instant itself.
TEST(SleepLogEventLine, LocalTimeWithTheOffsetInForceAndReadBackExactly) {
    struct Case {
        const char* zone;
        double utcSeconds;
        const char* expected;
    } cases[] = {
        // Madrid on both sides of the change back on 25 October 2026 (01:00 UTC).
        {"Europe/Madrid", 1792889999, "2026-10-25 02:59:59 +0200 Display is turned off\n"},
        {"Europe/Madrid", 1792890000, "2026-10-25 02:00:00 +0100 Display is turned off\n"},
        {"America/New_York", 1773000000.75, "2026-03-08 16:00:00 -0400 Display is turned off\n"},
        {"Asia/Kolkata", 1773000000, "2026-03-09 01:30:00 +0530 Display is turned off\n"},
        {"America/St_Johns", 1773000000, "2026-03-08 17:30:00 -0230 Display is turned off\n"},
        {"UTC", 0, "1970-01-01 00:00:00 +0000 Display is turned off\n"},
    };
    for (const Case& c : cases) {
        Instant at = instantFromSeconds(c.utcSeconds);
        std::string off = SleepLog::eventLine(at, false, zone(c.zone));
        EXPECT_EQ(off, c.expected) << c.zone;
        // Lines carry whole seconds, so a fraction is rounded down: an instant ending in .75 reads
        // back without it. The entire line is passed in, so parseTimestamp must accept text after
        // the timestamp.
        EXPECT_EQ(SleepLog::parseTimestamp(off), instantFromSeconds(std::floor(c.utcSeconds)));
        std::string on = SleepLog::eventLine(at, true, zone(c.zone));
        // Timestamp and offset with the space after them take 26 characters (10 + 1 + 8 + 1 + 5 +
        // 1). Rebuilding the line from them proves that nothing but the expected phrase follows.
        EXPECT_EQ(on.substr(0, 26) + "Display is turned on\n", on);
    }
}

namespace {

// With both ends given, std::equal also returns false for lists of different length, so a lost or
// extra event is caught.
bool sameEvents(const std::vector<SleepLog::DisplayEvent>& a,
                const std::vector<SleepLog::DisplayEvent>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](auto& x, auto& y) { return x.date == y.date && x.on == y.on; });
}

// Cuts are offsets into the whole text, in rising order and no larger than its size: {3, 7} on ten
// characters gives 0-3, 3-7 and 7-10. Equal cuts make an empty piece. A falling cut would wrap the
// unsigned length, and that piece would run on to the end of the text.
std::vector<SleepLog::DisplayEvent> eventsInPieces(const std::string& text,
                                                   const std::vector<size_t>& cuts) {
    SleepLog::EventReader reader;
    size_t from = 0;
    for (size_t cut : cuts) {
        reader.read(std::string_view(text).substr(from, cut - from));
        from = cut;
    }
    reader.read(std::string_view(text).substr(from));
    // Without a final line break the reader cannot know that the last line is complete; finish()
    // makes it count, so it has to come before the events are taken.
    reader.finish();
    return reader.takeEvents();
}

} // namespace

// Text that arrives in pieces reads as the whole text does, wherever the pieces are cut:
// inside a timestamp, inside a phrase, between CR and LF, and with no final line break.
TEST(SleepLogEventReader, PiecesReadAsTheWholeText) {
    // Four of the six lines are events. The first has a timestamp but no phrase, the noise line
    // has no timestamp and ends in CR LF, and the last has no line break.
    std::string log = "2026-10-14 22:00:00 +0200 Sleep\tEntering Sleep state\n" +
                      line("14 23:00:00", false) + "noise without a timestamp\r\n" +
                      line("15 02:00:00", true) + line("15 02:10:00", false) +
                      "2026-10-15 07:00:00 +0200 Notification\tDisplay is turned on";
    SleepLog::EventReader whole;
    whole.read(log);
    whole.finish();
    ASSERT_EQ(whole.events().size(), 4u);
    for (size_t cut = 0; cut <= log.size(); ++cut)
        EXPECT_TRUE(sameEvents(eventsInPieces(log, {cut}), whole.events())) << cut;
    // Two cuts leave a middle piece with both ends inside the text, and an empty one when a equals
    // b. The steps of 7 and 5 sample the pairs, as trying them all would be slow.
    for (size_t a = 0; a <= log.size(); a += 7)
        for (size_t b = a; b <= log.size(); b += 5)
            EXPECT_TRUE(sameEvents(eventsInPieces(log, {a, b}), whole.events())) << a << " " << b;
    std::vector<size_t> everyByte;
    for (size_t i = 1; i < log.size(); ++i)
        everyByte.push_back(i);
    EXPECT_TRUE(sameEvents(eventsInPieces(log, everyByte), whole.events()));
    // Lines handed over one by one read the same.
    SleepLog::EventReader byLine;
    // std::getline removes the "\n" but leaves the "\r" of the noise line. No finish() is needed
    // here, because readLine is handed complete lines.
    std::istringstream in(log);
    for (std::string text; std::getline(in, text);)
        byLine.readLine(text);
    EXPECT_TRUE(sameEvents(byLine.events(), whole.events()));
}

// A line far longer than any log line keeps only what matters: its timestamp and whether a
// phrase was anywhere in it, even across pieces, while the memory held stays small.
TEST(SleepLogEventReader, OverlongLinesKeepTheirTimestampAndPhrase) {
    const std::string stamp = "2026-10-14 23:00:00 +0200 ";
    const std::string filler(100000, 'x');
    struct Case {
        const char* what;
        std::string line;
        std::optional<bool> on; // absent: no event
    } cases[] = {
        {"phrase at the end", stamp + filler + "Display is turned on", true},
        {"phrase at the start", stamp + "Display is turned off" + filler, false},
        {"phrase in the middle", stamp + filler + "Display is turned off" + filler, false},
        {"both phrases", stamp + "Display is turned on" + filler + "Display is turned off", false},
        {"no phrase", stamp + filler, std::nullopt},
        {"phrase cut by the dropped middle", stamp + "Display is turn" + filler + "ed off",
         std::nullopt},
        {"no timestamp", "x" + stamp + filler + "Display is turned off", std::nullopt},
    };
    for (const Case& c : cases) {
        // The largest piece exceeds even the longest line, so there are no cuts and the line
        // arrives in one read. The smaller sizes split it many times, at different places.
        for (size_t piece : {size_t(1000), size_t(4093), size_t(1 << 20)}) {
            std::vector<size_t> cuts;
            for (size_t at = piece; at < c.line.size(); at += piece)
                cuts.push_back(at);
            auto events = eventsInPieces(c.line + "\n" + line("15 07:00:00", true), cuts);
            // The ordinary line after the long one always adds one event, which shows that the
            // reader picks up again at the line break.
            ASSERT_EQ(events.size(), c.on ? 2u : 1u) << c.what << " " << piece;
            if (c.on) {
                EXPECT_EQ(events[0].on, *c.on) << c.what;
                EXPECT_EQ(events[0].date, utc("2026-10-14 21:00:00")) << c.what;
            }
        }
    }
}

// Whatever a log holds, the reader keeps a bounded number of events: floods that cannot change
// a night (a line again and again, display-on all day long) leave the nights as they are, and
// a flood of distinct events keeps the newest.
TEST(SleepLogEventReader, FloodsOfEventsKeepTheMemoryBoundedAndTheNights) {
    // Sixty days from 1 August end before the clocks change, so steps of 86400 seconds stay at
    // 23:00 and 07:00 local time.
    const Instant first = local(madrid, "2026-08-01 23:00");
    std::vector<SleepLog::DisplayEvent> real; // sixty nights, 23:00 to 07:00
    for (int day = 0; day < 60; ++day) {
        real.push_back({first + day * 86400.0, false});
        real.push_back({first + day * 86400.0 + 8 * 3600, true});
    }
    const auto expected = SleepLog::nights(real, madrid);
    ASSERT_EQ(expected.size(), 60u);
    struct Case {
        const char* what;
        // The lines after each real event, as many as the flood has there.
        std::function<void(const SleepLog::DisplayEvent&, std::string&)> after;
        // False where the flood's own events push out older ones; the memory bound is then the
        // sole check.
        bool nightsKept;
    } cases[] = {
        {"one line again and again",
         [](const SleepLog::DisplayEvent& event, std::string& text) {
             std::string again = SleepLog::eventLine(event.date, event.on, madrid);
             for (int i = 0; i < 5000; ++i)
                 text += again;
         },
         true},
        {"display-on every ten seconds all day",
         [](const SleepLog::DisplayEvent& event, std::string& text) {
             // Runs after display-on events alone, from 07:00 to just before 19:00. The extra
             // events fall before the next display-off at 23:00, so no wake-up can change.
             for (int i = 1; event.on && i < 12 * 360; ++i)
                 text += SleepLog::eventLine(event.date + i * 10.0, true, madrid);
         },
         true},
        {"display-off every ten seconds after the last night",
         [&](const SleepLog::DisplayEvent& event, std::string& text) {
             // One flood after the very last event: 299999 different display-offs, starting an
             // hour after the return so that it does not turn into a brief check.
             if (!(event == real.back())) return;
             for (int i = 1; i < 300000; ++i)
                 text += SleepLog::eventLine(event.date + 3600 + i * 10.0, false, madrid);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SleepLog::EventReader reader;
        size_t lines = 0;
        for (const auto& event : real) {
            std::string text = SleepLog::eventLine(event.date, event.on, madrid);
            c.after(event, text);
            lines += size_t(std::count(text.begin(), text.end(), '\n'));
            // Pieces are cut by size without regard to line ends, so a line can be split between
            // two reads. One reader lives through the whole case.
            for (size_t at = 0; at < text.size(); at += 65536) // as a pipe hands it over
                reader.read(std::string_view(text).substr(at, 65536));
        }
        reader.finish();
        // Guards the test itself: with fewer lines than this, staying under the limit would prove
        // little.
        ASSERT_GT(lines, 2 * SleepLog::EventReader::mostEventsHeld);
        // Capacity rather than size, because it is the memory allocated that must stay bounded.
        EXPECT_LE(reader.events().capacity(), SleepLog::EventReader::mostEventsHeld);
        if (c.nightsKept) {
            EXPECT_EQ(SleepLog::nights(reader.takeEvents(), madrid), expected);
        }
    }
}

// The nights' wake-ups are those of wakeUp for every display-off, however the events fall:
// runs of each kind, brief checks at exactly 15 minutes and just under, equal instants.
TEST(SleepLogParse, NightsAgreeWithWakeUpOnEveryEventList) {
    // A fixed seed gives the same lists on each run, so a failing round number can be reproduced.
    std::mt19937 random(7);
    const Instant start = utc("2026-10-01 20:00:00");
    for (int round = 0; round < 300; ++round) {
        std::vector<SleepLog::DisplayEvent> events;
        Instant at = start;
        int count = 1 + int(random() % 40);
        for (int i = 0; i < count; ++i) {
            // The steps sit on and around the limits: 0 for equal instants, 899, 900 and 901
            // around 15 minutes, 10800 for exactly three hours. None is negative, so the events
            // are already in time order.
            const double steps[] = {0, 60, 899, 900, 901, 3600, 10800, 14400, 30000};
            at = at + steps[random() % 9];
            events.push_back({at, random() % 2 == 0});
        }
        // The reference: the specified search from every display-off.
        std::vector<SleepNight> expected;
        std::set<std::string> keys;
        for (size_t i = 0; i < events.size(); ++i) {
            if (events[i].on) continue;
            int hour = madrid.hour(events[i].date);
            if (hour >= 6 && hour <= 19) continue;
            std::string key = SleepLog::nightKey(events[i].date, madrid);
            // A key is taken only once a night has been accepted, so a display-off rejected below
            // leaves its evening open for a later one.
            if (keys.count(key)) continue;
            auto awake = SleepLog::wakeUp(i, events);
            // Exactly the minimum gap is enough; just a shorter one is rejected.
            if (!awake || secondsBetween(events[i].date, *awake) < SleepLog::minimumGap) continue;
            keys.insert(key);
            expected.push_back({key, events[i].date, *awake});
        }
        std::sort(expected.begin(), expected.end(),
                  [](auto& a, auto& b) { return a.night < b.night; });
        EXPECT_EQ(SleepLog::nights(events, madrid), expected) << round;
    }
}
