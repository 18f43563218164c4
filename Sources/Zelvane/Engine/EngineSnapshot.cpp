#include "Engine.hpp"

#include "Files.hpp"

#include <algorithm>

namespace zelvane {

namespace {

constexpr Coordinates fallbackCoordinates{40.4168, -3.7038};

// A hand-edited override outside the clock's minutes is folded back onto it.
int clockMinutes(std::int64_t minutes) {
    long folded = long(minutes % 1440);
    return int(folded < 0 ? folded + 1440 : folded);
}

} // namespace

Snapshot Engine::makeSnapshot(Instant now) {
    const Settings settings = store_.settings();
    const Calendar calendar = environment_.calendar();
    const Place place = coordinates(calendar);
    auto sunTimes = [&](Instant day) {
        return SunCalc::sunTimesOrDefault(day, place.latitude, place.longitude, calendar);
    };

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
    auto wake = wakeUp(plan);
    double level = Curve::level(now, plan, wake);
    std::optional<Instant> pausedUntil;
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

Engine::Place Engine::coordinates(const Calendar& calendar) {
    if (auto& place = store_.settings().locationOverride)
        return {place->latitude, place->longitude, LocationSource::manual};
    if (auto& saved = store_.settings().location)
        return {saved->latitude, saved->longitude, LocationSource::exact};
    const std::string& identifier = calendar.identifier();
    if (!zoneCache_ || zoneCache_->id != identifier) {
        // Read once per identifier; an absent answer is cached as well.
        auto table = readFile(environment_.zoneTable);
        zoneCache_ = ZoneCache{identifier,
                               table ? ZoneCoordinates::lookup(identifier, *table) : std::nullopt};
    }
    if (auto& found = zoneCache_->coordinates)
        return {found->latitude, found->longitude, LocationSource::timeZone};
    return {fallbackCoordinates.latitude, fallbackCoordinates.longitude, LocationSource::fallback};
}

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

NightPlan Engine::upcomingPlan() {
    const Snapshot& current = *snapshot_;
    if (current.level <= 0.001 && environment_.calendar().hour(current.now) <= 11)
        return makeSnapshot(noonToday(current.now)).plan;
    return current.plan;
}

std::function<NightState()> nightStateProvider(std::weak_ptr<Engine> engine) {
    return [engine = std::move(engine)] {
        auto strong = engine.lock();
        if (!strong || !strong->snapshot()) return NightState{};
        const Snapshot& snapshot = *strong->snapshot();
        return NightState{snapshot.level, snapshot.pausedUntil.has_value()};
    };
}

} // namespace zelvane
