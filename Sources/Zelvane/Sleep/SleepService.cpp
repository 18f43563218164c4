#include "SleepService.hpp"

#include "Files.hpp"
#include "Log.hpp"

#include <unistd.h>

namespace zelvane {

namespace {

// The tool's display events, read into `reader`; nothing is started where the tool is
// missing (Linux has none: only a planted one).
void readTool(const std::filesystem::path& tool, SleepLog::EventReader& reader,
              const ProcessLimits& limits) {
    if (::access(tool.c_str(), X_OK) != 0) return;
    // The exit status is not examined: whatever the tool wrote counts.
    runProcess(
        {tool.string(), "-g", "log"}, [&](std::string_view piece) { reader.read(piece); }, limits);
    reader.finish();
}

} // namespace

std::vector<SleepLog::DisplayEvent> SleepService::readEvents(const std::filesystem::path& tool,
                                                             const ProcessLimits& limits) {
    SleepLog::EventReader reader;
    readTool(tool, reader, limits);
    return reader.takeEvents();
}

std::vector<SleepNight> SleepService::readNights(const Calendar& calendar,
                                                 const std::filesystem::path& tool,
                                                 const ProcessLimits& limits) {
    return SleepLog::nights(readEvents(tool, limits), calendar);
}

std::vector<SleepLog::DisplayEvent> SleepService::readEvents(const Sources& sources, Instant now) {
    // One reader for the texts, each ended on its own, so that a last line without a line
    // break never runs into the next source's first.
    SleepLog::EventReader reader;
    readTool(sources.tool, reader, {});
    // The record's newest lines: one that grew past what a stored file may hold still counts.
    if (!sources.eventLog.empty())
        if (auto record = readLastLines(sources.eventLog, largestStoredFile)) reader.read(*record);
    reader.finish();
    std::vector<SleepLog::DisplayEvent> events = reader.takeEvents();
    size_t fromText = events.size();
    if (sources.journal) {
        auto journal = sources.journal->displayEvents(now - journalWindow, now);
        events.insert(events.end(), journal.begin(), journal.end());
    }
    if (Log::debugging())
        Log::debug("sleep history: " + std::to_string(fromText) +
                   " display events from the power tool and the record, " +
                   std::to_string(events.size() - fromText) + " from the system journal");
    return events;
}

Handle SleepService::refresh(RunLoop& runLoop, const Calendar& calendar,
                             std::function<void(std::vector<SleepNight>)> completion,
                             const Sources& sources) {
    Instant now = runLoop.now();
    return runLoop.background(
        [calendar, completion = std::move(completion), sources, now]() -> std::function<void()> {
            auto nights = SleepLog::nights(readEvents(sources, now), calendar);
            return [completion, nights = std::move(nights)] { completion(nights); };
        });
}

} // namespace zelvane
