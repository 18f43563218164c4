/*
 * Prints the present state and a half-hourly table of one night to a stream. run builds an
 * OfflineNight, whose constructor loads the store, creates an engine and merges freshly read
 * nights into its history, and then asks that engine for snapshots at chosen instants: now, noon
 * of the day, and the table's steps. The engine is never started, so time moves in the report just
 * by passing a different instant to makeSnapshot. The helpers at the top turn parts of a snapshot
 * into text.
 */
#include "ScheduleReport.hpp"

#include "DisplayEvents.hpp"
#include "Inert.hpp"
#include "MenuController.hpp"

#include <cmath>
#include <cstdio>

namespace zelvane {

namespace {

// The text is cut at 255 characters, so patterns stay short. Nothing checks the values against the
// pattern: a long needs %ld, as the result of rounded does.
std::string format(const char* pattern, auto... values) {
    char text[256];
    std::snprintf(text, sizeof text, pattern, values...);
    return text;
}

long rounded(double value) {
    return std::lround(value);
} // halves away from zero

std::string locationText(const Snapshot& snapshot, const Calendar& calendar) {
    switch (snapshot.locationSource) {
    case LocationSource::exact:
        return "Location Services";
    case LocationSource::timeZone:
        return "time zone " + calendar.identifier();
    case LocationSource::manual:
        return "set by you";
    case LocationSource::fallback:
        break;
    }
    return "fallback";
}

std::string bedtimeText(const BedtimeSource& source) {
    switch (source.kind) {
    case BedtimeSource::learned:
        return "learned from " + std::to_string(source.nights) + " nights";
    case BedtimeSource::manual:
        return "chosen in the menu";
    case BedtimeSource::standard:
        break;
    }
    return "default";
}

// The casts turn the date library's own field types into plain numbers, which is what a printf
// pattern can take.
std::string dayText(date::local_days day) {
    date::year_month_day ymd(day);
    return format("%04d-%02u-%02u", int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()));
}

} // namespace

std::optional<date::local_days> ScheduleReport::parseDate(const std::string& text) {
    auto digits = [&](size_t from, size_t count) {
        for (size_t i = from; i < from + count; ++i)
            if (text[i] < '0' || text[i] > '9') return false;
        return true;
    };
    // The length is tested first because digits indexes the text without a bounds check. Once this
    // has passed, std::stoi below sees nothing but digits and cannot throw.
    if (text.size() != 10 || !digits(0, 4) || text[4] != '-' || !digits(5, 2) || text[7] != '-' ||
        !digits(8, 2))
        return std::nullopt;
    date::year_month_day ymd{date::year(std::stoi(text.substr(0, 4))),
                             date::month(unsigned(std::stoi(text.substr(5, 2)))),
                             date::day(unsigned(std::stoi(text.substr(8, 2))))};
    // The shape alone lets 2026-02-30 through; ok() turns it away because February has no such
    // day.
    if (!ymd.ok()) return std::nullopt;
    return date::local_days(ymd);
}

// The objects handed to the engine are members declared before it, so they exist by the time this
// body runs. The callback captures a copy of the calendar and so does not refer back to this
// struct.
ScheduleReport::OfflineNight::OfflineNight(const Options& options) : store(options.storeDirectory) {
    engine =
        Engine::create(store, {runLoop, displays, nullptr, appearance, locationManager,
                               systemEvents, [calendar = calendar] { return calendar; },
                               options.zoneTable, options.powerTool, nullptr, options.journal});
    // The same sources as the engine's refresh, so the report shows what the engine learns.
    SleepService::Sources sources{options.powerTool, store.directory() / DisplayEventLog::fileName,
                                  options.journal};
    auto fresh = SleepLog::nights(SleepService::readEvents(sources, runLoop.now()), calendar);
    // The merged history has to be in place before the snapshot on the next line, which would
    // otherwise be made from the stored nights alone.
    engine->setHistory(SleepLog::merge(engine->history(), fresh)); // loaded at creation
    engine->setSnapshot(engine->makeSnapshot(runLoop.now()));
}

void ScheduleReport::run(const std::optional<std::string>& date, std::ostream& out,
                         const Options& options) {
    OfflineNight night(options);
    const Calendar& calendar = night.calendar;
    SettingsStore& store = night.store;
    ClockOnlyRunLoop& runLoop = night.runLoop;
    auto& engine = night.engine;
    Instant now = runLoop.now();
    date::local_days day = calendar.day(now);
    if (date) {
        auto parsed = parseDate(*date);
        if (!parsed) {
            out << "Date must look like 2026-10-17\n";
            return;
        }
        day = *parsed;
    }
    // Noon of the chosen day anchors the whole report: the plan is read there and the table starts
    // there, so one night lies unbroken in the middle.
    Instant noon = calendar.at(day, 12, 0);
    Snapshot current = engine->makeSnapshot(now);
    Snapshot atNoon = engine->makeSnapshot(noon);
    const NightPlan& plan = atNoon.plan;
    auto clock = [&](Instant instant) { return MenuController::clock(instant, calendar); };

    out << format("Now: level %.2f, %dK, %ld%%, ", current.level, int(current.look.kelvin),
                  rounded(current.look.brightness * 100))
        << text(current.phase);
    if (current.pausedUntil) out << ", paused until " << clock(*current.pausedUntil);
    out << "\n"
        << format("Location: %.4f, %.4f", atNoon.latitude, atNoon.longitude) << " ("
        << locationText(atNoon, calendar) << ")\n"
        << "Bedtime: " << clock(plan.bedtime) << " (" << bedtimeText(atNoon.bedtimeSource)
        << "), warmth " << store.settings().warmth.text() << "\n"
        << "Night of " << dayText(day) << ": sunset " << clock(plan.sunset) << ", bedtime "
        << clock(plan.bedtime) << ", sunrise " << clock(plan.sunrise) << "\n"
        << "\n"
        << "time   level  kelvin  bright  phase\n";
    // 49 rows, both ends included: k = 13 is 23400 seconds, 18:30, and k = 48 is 86400 seconds,
    // noon again. The steps are elapsed time, so on a night when the clocks go back an hour the
    // last row reads 11:00.
    for (int k = 0; k <= 48; ++k) {
        Instant at = noon + k * 1800.0;
        Snapshot row = engine->makeSnapshot(at);
        out << clock(at)
            << format("  %5.2f  %6ld  %5ld%%  ", row.level, rounded(row.look.kelvin),
                      rounded(row.look.brightness * 100))
            << text(row.phase) << "\n";
    }
}

} // namespace zelvane
