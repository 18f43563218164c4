#pragma once

#include "Engine.hpp"
#include "Inert.hpp"

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

namespace zelvane {

// `--print-schedule [yyyy-MM-dd]`: the state now and one night's schedule, every 30 minutes
// from noon to noon. Writes no file and touches no display.
namespace ScheduleReport {

struct Options {
    std::filesystem::path storeDirectory = SettingsStore::defaultDirectory();
    std::filesystem::path powerTool = SleepService::defaultTool;
    std::filesystem::path zoneTable = "/usr/share/zoneinfo/zone.tab";
    std::shared_ptr<const SleepJournal> journal = nullptr;
};

// An engine on the stored settings and every night the program would learn from (the history
// with the nights of the power log, the display events and the journal merged in, nothing
// saved), never started: what the report reads, and the status when no copy runs.
struct OfflineNight {
    explicit OfflineNight(const Options& options);
    Calendar calendar = Calendar::current();
    SettingsStore store;
    ClockOnlyRunLoop runLoop;
    InertDisplays displays;
    InertAppearance appearance;
    InertLocationManager locationManager;
    InertSystemEvents systemEvents;
    std::shared_ptr<Engine> engine;
};

void run(const std::optional<std::string>& date, std::ostream& out, const Options& options = {});

// A strict yyyy-MM-dd date; absent for anything else.
std::optional<date::local_days> parseDate(const std::string& text);

} // namespace ScheduleReport

} // namespace zelvane
