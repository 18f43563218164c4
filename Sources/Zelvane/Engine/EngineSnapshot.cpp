/*
 * Turns the settings, the sleep history, the calendar and a place into the Snapshot that describes
 * one instant of the night. makeSnapshot works in a fixed order, since each step feeds the next:
 * place, bedtime, plan, wake-up, then level, look and phase. The place comes from the settings,
 * else from the time zone's entry in the zone table, else from a constant; the zone's answer is
 * kept in zoneCache_. The current snapshot_ also serves two readers here, upcomingPlan and the
 * function that nightStateProvider returns.
 */
#include "Engine.hpp"

#include "Files.hpp"
#include "Log.hpp"
#include "ZoneTable.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>

namespace zelvane {

namespace {

constexpr Coordinates fallbackCoordinates{40.4168, -3.7038};

// A hand-edited override outside the clock's minutes is folded back onto it.
int clockMinutes(std::int64_t minutes) {
    // The remainder keeps the sign of its operand, so a negative one needs a full day added: -30
    // stays -30 and becomes 1410 (23:30), while 1500 becomes 60 (01:00).
    long folded = long(minutes % 1440);
    return int(folded < 0 ? folded + 1440 : folded);
}

namespace fs = std::filesystem;

// The names a zone goes by here: its identifier, then the zone its file links to below the
// database (Debian's aliases are links, and /etc/localtime may name one).
std::vector<std::string> zoneNames(const fs::path& database, const std::string& identifier) {
    std::vector<std::string> names{identifier};
    std::error_code error;
    fs::path root = fs::canonical(database, error);
    // An error on the root skips this call, which would otherwise clear it. An absolute identifier
    // replaces the database in the joined path, so a full file name works here too.
    fs::path file = error ? fs::path() : fs::canonical(database / identifier, error);
    if (error) return names;
    fs::path relative = file.lexically_relative(root);
    // A target outside the database begins with ".." and is no zone name; one equal to the
    // identifier would only repeat it.
    if (!relative.empty() && *relative.begin() != ".." && relative != identifier)
        names.push_back(relative.string());
    return names;
}

// tzdata's link lines: the `backward` file where it is installed, and tzdata.zi.
std::string zoneLinks(const fs::path& database) {
    std::string links;
    // Either file may be absent. The added newline keeps the last line of one from running into
    // the first line of the next.
    for (const char* name : {"backward", "tzdata.zi"})
        if (auto text = readFile(database / name)) links += *text + "\n";
    return links;
}

} // namespace

Snapshot Engine::makeSnapshot(Instant now) {
    const Settings settings = store_.settings();
    const Calendar calendar = environment_.calendar();
    const Place place = coordinates(calendar);
    auto sunTimes = [&](Instant day) {
        return SunCalc::sunTimesOrDefault(day, place.latitude, place.longitude, calendar);
    };

    // The user's override wins over the learned bedtime; with neither, the default stands and the
    // source keeps its initial kind, standard.
    int bedtime = Curve::defaultBedtime;
    BedtimeSource source;
    if (settings.bedtimeOverride) {
        bedtime = clockMinutes(*settings.bedtimeOverride);
        source = {BedtimeSource::manual};
    } else if (auto learned = SleepLog::typicalBedtime(history_, now, calendar)) {
        bedtime = learned->minutes;
        source = {BedtimeSource::learned, learned->nights};
    }

    NightPlan plan = Curve::plan(now, calendar, bedtime, sunTimes);
    // The wake-up is accepted only within this plan's morning window, so the plan must exist
    // first; level and phase then both use the same wake-up.
    auto wake = wakeUp(plan);
    double level = Curve::level(now, plan, wake);
    std::optional<Instant> pausedUntil;
    // A pause that ends exactly at `now` is already over. The stored value is left as it is, and
    // the level above does not depend on it.
    if (settings.pausedUntil && *settings.pausedUntil > now) pausedUntil = settings.pausedUntil;
    return Snapshot{now,
                    plan,
                    level,
                    settings.warmth.look(level),
                    Curve::phase(now, plan, wake, level),
                    pausedUntil,
                    bedtime,
                    source,
                    place.latitude,
                    place.longitude,
                    place.source};
}

// A place from the settings returns before the zone is looked at, the user's own choice ahead of
// the saved location.
Engine::Place Engine::coordinates(const Calendar& calendar) {
    if (auto& place = store_.settings().locationOverride)
        return {place->latitude, place->longitude, LocationSource::manual};
    if (auto& saved = store_.settings().location)
        return {saved->latitude, saved->longitude, LocationSource::exact};
    const std::string& identifier = calendar.identifier();
    // The cache holds one identifier, so a change of time zone replaces it, and going back to the
    // earlier zone reads the files again.
    if (!zoneCache_ || zoneCache_->id != identifier) {
        // Read once per identifier; an absent answer is cached as well.
        fs::path database = environment_.zoneTable.parent_path();
        auto table = readFile(environment_.zoneTable);
        std::optional<Coordinates> found;
        if (table) {
            // tzdata's link lines (a large file) only when zone.tab lists none of the names.
            std::vector<std::string> names = zoneNames(database, identifier);
            found = ZoneCoordinates::locate(names, *table, {});
            if (!found) found = ZoneCoordinates::locate(names, *table, zoneLinks(database));
        }
        zoneCache_ = ZoneCache{identifier, found};
        // Being inside the cache miss, the message is logged once per lookup and not with every
        // snapshot.
        if (!zoneCache_->coordinates) {
            char place[64];
            std::snprintf(place, sizeof place, "%.4f, %.4f", fallbackCoordinates.latitude,
                          fallbackCoordinates.longitude);
            Log::say("no place is known for the time zone " + identifier +
                     ", so sunset and sunrise are those of " + place +
                     "; choose \"Allow location for exact sunset\" in the menu, or set a time "
                     "zone named after a city near you (timedatectl set-timezone Europe/Berlin, "
                     "or TZ=Europe/Berlin)");
        }
    }
    if (auto& found = zoneCache_->coordinates)
        return {found->latitude, found->longitude, LocationSource::timeZone};
    return {fallbackCoordinates.latitude, fallbackCoordinates.longitude, LocationSource::fallback};
}

// Gives the earlier of the stored and the recorded wake-up, counting only those in the plan's
// morning window, whose start is included and whose end is not. If the window ran from 05:00 to
// 12:00, wake-ups at 06:40 and 07:10 would give 06:40, and one at 12:00 would be ignored.
std::optional<Instant> Engine::wakeUp(const NightPlan& plan) const {
    std::optional<Instant> earliest;
    for (auto candidate : {store_.settings().wakeTime, SleepLog::wake(plan, history_)}) {
        if (!candidate || *candidate < plan.morningWindowStart ||
            *candidate >= plan.morningWindowEnd)
            continue;
        if (!earliest || *candidate < *earliest) earliest = candidate;
    }
    return earliest;
}

Instant Engine::noonToday(Instant now) const {
    Calendar calendar = environment_.calendar();
    return calendar.at(calendar.day(now), 12, 0);
}

// Needs snapshot_ to be set. Up to 11:59, once the level has fallen to practically zero, the plan
// is computed as if it were noon; snapshot_ itself stays unchanged.
NightPlan Engine::upcomingPlan() {
    const Snapshot& current = *snapshot_;
    if (current.level <= 0.001 && environment_.calendar().hour(current.now) <= 11)
        return makeSnapshot(noonToday(current.now)).plan;
    return current.plan;
}

// The weak pointer lets the caller keep this function without keeping the engine alive. Before the
// first snapshot, or once the engine has gone, it gives a default NightState. The level is passed
// on unreduced during a pause, so a reader must look at the pause as well.
std::function<NightState()> nightStateProvider(std::weak_ptr<Engine> engine) {
    return [engine = std::move(engine)] {
        auto strong = engine.lock();
        if (!strong || !strong->snapshot()) return NightState{};
        const Snapshot& snapshot = *strong->snapshot();
        return NightState{snapshot.level, snapshot.pausedUntil.has_value()};
    };
}

} // namespace zelvane
