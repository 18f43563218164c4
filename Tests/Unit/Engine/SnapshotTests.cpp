/*
 * Checks what the engine computes for a chosen instant: the bedtime and its source, the place used
 * for sunset, the level and phase of the night, and the plan shown next. The tests build the
 * engine, change settings, history, calendar or zone table, and then ask for a snapshot at a given
 * wall time. Asking for a snapshot and storing it are separate steps, so tests of the upcoming
 * plan and the state provider pass the result to setSnapshot first. Table lookups are remembered
 * between snapshots, which makes the order of file changes and snapshots matter.
 */
#include "EngineFixture.hpp"

using namespace zelvane;
using namespace zelvane::testing;

namespace {

// The length is given in hours and added in seconds: 7 + 40 / 60.0 hours is 27600 s, so a night
// begun at 23:00 ends at 06:40.
SleepNight nightAt(const Calendar& calendar, Instant asleep, double hours = 8) {
    return {SleepLog::nightKey(asleep, calendar), asleep, asleep + hours * 3600};
}

} // namespace

class SnapshotTest : public EngineFixture {};

TEST_F(SnapshotTest, BedtimeComesFromOverrideHistoryOrDefault) {
    makeEngine();
    std::vector<SleepNight> five;
    for (int day = 11; day <= 15; ++day)
        five.push_back(nightAt(calendar, at("2026-10-" + std::to_string(day) + " 22:40")));
    // Two nights are too few to learn from, so the standard 1410 minutes, 23:30, still applies.
    engine->setHistory({five.begin(), five.begin() + 2});
    Snapshot few = snapshotAt("2026-10-17 15:00");
    EXPECT_EQ(few.bedtimeMinutes, 1410);
    EXPECT_EQ(few.bedtimeSource, BedtimeSource{BedtimeSource::standard});

    engine->setHistory(five);
    Snapshot learned = snapshotAt("2026-10-17 15:00");
    EXPECT_EQ(learned.bedtimeMinutes, 22 * 60 + 45);
    EXPECT_EQ(learned.bedtimeSource, (BedtimeSource{BedtimeSource::learned, 5}));
    EXPECT_EQ(learned.plan.bedtime, at("2026-10-17 22:45"));

    // The five nights stay in the history, so this also shows that the override outranks them.
    // Minute 60 is 01:00, which belongs to the evening of the 17th but falls on the 18th.
    settle([](Settings& s) { s.bedtimeOverride = 60; });
    Snapshot manual = snapshotAt("2026-10-17 15:00");
    EXPECT_EQ(manual.bedtimeMinutes, 60);
    EXPECT_EQ(manual.bedtimeSource, BedtimeSource{BedtimeSource::manual});
    EXPECT_EQ(manual.plan.bedtime, at("2026-10-18 01:00"));
}

TEST_F(SnapshotTest, PauseIsPresentOnlyWhileItLiesAhead) {
    makeEngine();
    Instant now = at("2026-10-17 21:40");
    // Offset 0 pins the boundary: a pause ending exactly now is already over.
    for (auto [offset, present] : {std::pair{0.0, false}, {1.0, true}, {-60.0, false}}) {
        settle([&](Settings& s) { s.pausedUntil = now + offset; });
        Snapshot snapshot = engine->makeSnapshot(now);
        EXPECT_EQ(snapshot.pausedUntil.has_value(), present) << offset;
        EXPECT_GT(snapshot.level, 1.0); // a pause never lowers the curve's level
    }
}

TEST_F(SnapshotTest, EveningLookAndPhaseForMediumWarmth) {
    makeEngine();
    Snapshot snapshot = snapshotAt("2026-10-17 21:40");
    EXPECT_EQ(snapshot.locationSource, LocationSource::timeZone);
    // 40.4 is 40 degrees 24 minutes, as the zone table writes it. The tolerance is tight enough to
    // tell it from the built-in fallback of 40.4168.
    EXPECT_NEAR(snapshot.latitude, 40.4, 1e-9);
    EXPECT_EQ(snapshot.phase, Phase::beforeBed);
    EXPECT_NEAR(snapshot.level, 1 + 600 / 3600.0, 1e-9); // the pre-bed ramp, 3 h before 23:30
    EXPECT_NEAR(snapshot.look.kelvin, 3259, 1);
    EXPECT_NEAR(snapshot.look.brightness, 0.983, 1e-3);
}

TEST_F(SnapshotTest, SavedLocationIsUsedWithoutReadingTheTable) {
    // Only the path is set here. The file must not exist until the first snapshot has been taken,
    // or the test could not tell whether the table had been read early.
    zoneTable = temp / "zone.tab";
    settle([&](Settings& s) { s.location = SavedLocation{52.52, 13.405, at("2026-10-17 10:00")}; });
    makeEngine();
    EXPECT_EQ(engine->snapshot()->locationSource, LocationSource::exact);
    EXPECT_EQ(engine->snapshot()->latitude, 52.52);

    // The table was not consulted while the location was saved, so nothing absent is cached.
    writeText(zoneTable, "ES\t+4024-00341\tEurope/Madrid\n");
    settle([](Settings& s) { s.location.reset(); });
    EXPECT_EQ(snapshotAt("2026-10-17 15:00").locationSource, LocationSource::timeZone);
}

TEST_F(SnapshotTest, APlaceTheUserSetComesBeforeTheLocationService) {
    settle([&](Settings& s) {
        s.location = SavedLocation{40.4, -3.7, at("2026-10-17 10:00")};
        s.locationOverride = Coordinates{59.33, 18.07};
    });
    makeEngine();
    EXPECT_EQ(engine->snapshot()->locationSource, LocationSource::manual);
    EXPECT_EQ(engine->snapshot()->latitude, 59.33);
    EXPECT_EQ(engine->snapshot()->longitude, 18.07);
    // The saved location was never removed, so dropping the override brings it back into use.
    settle([](Settings& s) { s.locationOverride.reset(); });
    EXPECT_EQ(snapshotAt("2026-10-17 15:00").locationSource, LocationSource::exact);
}

TEST_F(SnapshotTest, TableIsReadOncePerZone) {
    zoneTable = temp / "zone.tab";
    writeText(zoneTable, "ES\t+4024-00341\tEurope/Madrid\nDE\t+5230+01322\tEurope/Berlin\n");
    makeEngine();
    EXPECT_EQ(engine->snapshot()->locationSource, LocationSource::timeZone);
    // With the file gone, a place still reported from the time zone can only come from the earlier
    // read.
    std::filesystem::remove(zoneTable);
    EXPECT_EQ(snapshotAt("2026-10-17 16:00").locationSource, LocationSource::timeZone);

    calendar = zone("Europe/Berlin"); // a new zone reads again: the table is gone now
    Snapshot berlin = snapshotAt("2026-10-17 16:00");
    // The deleted table had a row for Berlin, so the fallback shows that only the place of the
    // zone in use was kept, not the whole table.
    EXPECT_EQ(berlin.locationSource, LocationSource::fallback);
    EXPECT_EQ(berlin.latitude, 40.4168);
    EXPECT_EQ(berlin.longitude, -3.7038);
}

TEST_F(SnapshotTest, ZonesMissingFromTheTableUseTheFallback) {
    zoneTable = temp / "zone.tab";
    // Madrid has a row, but its coordinates cannot be parsed, and that must end the same way as
    // having no row, which is the case for UTC below.
    writeText(zoneTable, "DE\t+5230+01322\tEurope/Berlin\nES\tdamaged\tEurope/Madrid\n");
    makeEngine();
    EXPECT_EQ(engine->snapshot()->locationSource, LocationSource::fallback);
    calendar = zone("UTC");
    EXPECT_EQ(snapshotAt("2026-10-17 16:00").locationSource, LocationSource::fallback);
}

TEST_F(SnapshotTest, AnAliasTakesThePlaceOfItsZoneAndAZoneOfNoPlaceSaysSoOnce) {
    // A database of the system's kind: aliases as links, tzdata's link lines beside the table.
    std::filesystem::path database = temp / "zoneinfo";
    zoneTable = database / "zone.tab";
    // Two coordinate widths are mixed on purpose: +340308 carries seconds (34° 03' 08"), while
    // +2232 stops at minutes (22° 32').
    writeText(zoneTable, "US\t+340308-1181434\tAmerica/Los_Angeles\tPacific\n"
                         "IN\t+2232+08822\tAsia/Kolkata\n"
                         "US\t+404251-0740023\tAmerica/New_York\tEastern (most areas)\n");
    writeText(database / "America/Los_Angeles", "TZif");
    std::filesystem::create_directories(database / "US");
    // A relative target is resolved from the link's own directory, US, hence the leading "..".
    std::filesystem::create_symlink("../America/Los_Angeles", database / "US/Pacific");
    // Each line names the target first and the alias second. UTC therefore leads to Etc/UTC, which
    // has no row in the table and still ends at the fallback.
    writeText(database / "tzdata.zi", "L Asia/Kolkata Asia/Calcutta\nL Etc/UTC UTC\n");
    makeEngine();
    const struct {
        const char* zone;
        std::optional<double> latitude; // absent: the fallback
    } cases[] = {
        {"US/Pacific", 34 + 3 / 60.0 + 8 / 3600.0}, // a link in the database
        {"Asia/Calcutta", 22 + 32 / 60.0},          // an alias in tzdata's link lines
        {"EST5EDT", 40 + 42 / 60.0 + 51 / 3600.0},  // a System V name: New York
        {"UTC", std::nullopt},
        {"Etc/GMT-11", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.zone);
        calendar = zone(c.zone);
        ::testing::internal::CaptureStderr();
        Snapshot snapshot = snapshotAt("2026-10-17 16:00");
        // Madrid has no row in this table either, so the output checks below also require that it
        // is not reported again during the capture.
        calendar = zone("Europe/Madrid"); // and back: the zone is not said of again
        snapshotAt("2026-10-17 16:00");
        calendar = zone(c.zone);
        snapshotAt("2026-10-17 16:00");
        std::string said = ::testing::internal::GetCapturedStderr();
        if (c.latitude) {
            EXPECT_EQ(snapshot.locationSource, LocationSource::timeZone);
            EXPECT_NEAR(snapshot.latitude, *c.latitude, 1e-9);
            EXPECT_EQ(said, "");
            continue;
        }
        EXPECT_EQ(snapshot.locationSource, LocationSource::fallback);
        EXPECT_EQ(snapshot.latitude, 40.4168);
        // Searching backwards from position 0 can match only at the start, so a result of 0 means
        // the output begins with this text. What follows it is left open.
        EXPECT_EQ(said.rfind("Zelvane: no place is known for the time zone " + std::string(c.zone) +
                                 ", so sunset and sunrise are those of "
                                 "40.4168, -3.7038; choose \"Allow location for exact sunset\"",
                             0),
                  0u)
            << said;
        // One newline over both visits to the zone proves that the message was not repeated.
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    }
}

TEST_F(SnapshotTest, EarliestWakeInsideTheMorningWindowStartsTheMorning) {
    makeEngine(); // Madrid in October: sunrise about 08:28
    // This night ends later than the first wake time below, so at 06:20 only the 06:10 wake can
    // have started the morning.
    engine->setHistory({nightAt(calendar, at("2026-10-17 23:00"), 7 + 40 / 60.0)}); // awake 06:40
    settle([&](Settings& s) { s.wakeTime = at("2026-10-18 06:10"); });
    EXPECT_NEAR(snapshotAt("2026-10-18 06:20").level, 1.5, 1e-9);
    EXPECT_EQ(snapshotAt("2026-10-18 06:20").phase, Phase::morning);

    settle([&](Settings& s) { s.wakeTime = at("2026-10-18 04:30"); }); // before the window
    // The 04:30 wake is ignored and the history's 06:40 counts again: full level at 06:35, then
    // half of 3 at 06:50, ten minutes after waking, just as 06:20 was ten minutes after 06:10.
    EXPECT_EQ(snapshotAt("2026-10-18 06:35").level, 3);
    EXPECT_NEAR(snapshotAt("2026-10-18 06:50").level, 1.5, 1e-9);
}

TEST_F(SnapshotTest, UpcomingPlanShowsTonightOnceTheMorningIsOver) {
    makeEngine();
    engine->setSnapshot(snapshotAt("2026-10-18 09:00"));
    ASSERT_EQ(engine->snapshot()->level, 0);
    // A plan is identified by the midnight that opens its evening's day, so this is the night that
    // starts on the 18th.
    EXPECT_EQ(engine->upcomingPlan().eveningDay, at("2026-10-18 00:00"));

    // Far west of the zone's meridian the sun rises after 09:00: the night still holds.
    settle([&](Settings& s) { s.location = SavedLocation{40.4, -18, at("2026-10-18 08:00")}; });
    // Longitude -18 is about 14 degrees west of Madrid. At four minutes a degree the sun rises
    // nearly an hour later, around 09:25, so 09:00 is still before sunrise.
    engine->setSnapshot(snapshotAt("2026-10-18 09:00"));
    ASSERT_GT(engine->snapshot()->level, 0.001);
    EXPECT_EQ(engine->upcomingPlan(), engine->snapshot()->plan);
    EXPECT_EQ(engine->upcomingPlan().eveningDay, at("2026-10-17 00:00"));

    engine->setSnapshot(snapshotAt("2026-10-18 15:00"));
    EXPECT_EQ(engine->upcomingPlan(), engine->snapshot()->plan);
    EXPECT_FALSE(engine->isPreviewing());
}

TEST_F(SnapshotTest, StateProviderReadsTheLatestSnapshotWeakly) {
    // An empty reference stands for an engine that is already gone, and must read as level 0
    // instead of failing.
    EXPECT_EQ(nightStateProvider({})().level, 0);
    makeEngine();
    settle([&](Settings& s) { s.pausedUntil = at("2026-10-17 23:00"); });
    engine->setSnapshot(snapshotAt("2026-10-17 21:40"));
    auto provider = nightStateProvider(engine);
    EXPECT_EQ(provider().level, engine->snapshot()->level);
    EXPECT_TRUE(provider().paused);
    // The provider is still held here, so the zero level afterwards shows that it neither keeps
    // the engine alive nor remembers its last state.
    engine.reset();
    EXPECT_EQ(provider().level, 0);
    EXPECT_FALSE(provider().paused);
}
