// Reading the nights from a journal of a few hundred sleep entries among other traffic.
#include "JournalFiles.hpp"
#include "SleepService.hpp"
#include "SystemJournal.hpp"
#include "TempDir.hpp"
#include "TestTime.hpp"

#include <benchmark/benchmark.h>
#include <cstdio>

using namespace zelvane;
using namespace zelvane::testing;

namespace {

// 200 days: a suspend every night (400 sleep entries), a new boot every fifth day, and 100
// other entries a day; the read looks at the last 60 days.
void BM_JournalNights(benchmark::State& state) {
    Calendar calendar = zone("Europe/Madrid");
    TempDir temp;
    date::local_days first{date::year(2026) / date::May / date::day(1)};
    std::vector<JournalEntry> entries;
    std::string boot;
    for (int day = 0; day < 200; ++day) {
        date::local_days today = first + date::days(day);
        if (day % 5 == 0) {
            char id[33];
            std::snprintf(id, sizeof id, "%032x", day + 1);
            boot = id;
        }
        for (int k = 0; k < 100; ++k)
            entries.push_back({calendar.at(today, 7, 30) + k * 500.0, boot, "other traffic", ""});
        entries.push_back(
            {calendar.at(today, 23, 5), boot, "Entering sleep state", sleepEnteredId});
        entries.push_back({calendar.at(today + date::days(1), 6, 50), boot,
                           "System returned from sleep state.", sleepLeftId});
    }
    auto file = writeJournal(temp / "system.journal", entries);
    if (!file) {
        state.SkipWithError("no systemd-journal-remote");
        return;
    }
    SystemJournal journal({*file});
    Instant now = calendar.at(first + date::days(200), 12, 0);
    size_t events = 0;
    for (auto _ : state)
        events = journal.displayEvents(now - SleepService::journalWindow, now).size();
    state.counters["events"] = double(events);
}
BENCHMARK(BM_JournalNights)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
