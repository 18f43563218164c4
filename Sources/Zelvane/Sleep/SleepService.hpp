#pragma once

#include "Calendar.hpp"
#include "Process.hpp"
#include "RunLoop.hpp"
#include "SleepJournal.hpp"
#include "SleepLog.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

namespace zelvane {

// The display events of every source of sleep history (the power-management tool where one
// exists, the program's own record of display events, the system journal), read and parsed
// off the main thread.
namespace SleepService {

inline constexpr const char* defaultTool = "/usr/bin/pmset";

// The display events of the tool's output ("-g log"), parsed as it arrives, so that memory
// stays bounded whatever the log's size; none when there is no such tool. Blocks until the
// tool has exited or a limit (20 seconds, 256 MB) is reached; what arrived counts.
std::vector<SleepLog::DisplayEvent> readEvents(const std::filesystem::path& tool = defaultTool,
                                               const ProcessLimits& limits = {});
// Those events' nights.
std::vector<SleepNight> readNights(const Calendar& calendar,
                                   const std::filesystem::path& tool = defaultTool,
                                   const ProcessLimits& limits = {});

// Where the display events come from.
struct Sources {
    Sources(std::filesystem::path tool = defaultTool) : tool(std::move(tool)) {}
    Sources(std::filesystem::path tool, std::filesystem::path eventLog,
            std::shared_ptr<const SleepJournal> journal)
        : tool(std::move(tool)), eventLog(std::move(eventLog)), journal(std::move(journal)) {}

    std::filesystem::path tool;
    std::filesystem::path eventLog; // none when empty
    // Shared: the worker reading it may outlive the run loop and whoever handed it over.
    std::shared_ptr<const SleepJournal> journal = nullptr;
};

// How far back the journal is read: as far as the history keeps nights (seconds).
inline constexpr double journalWindow = 60 * 86400.0;

// Every source's display events, each read as it arrives. Blocks.
std::vector<SleepLog::DisplayEvent> readEvents(const Sources& sources, Instant now);

// Reads and parses on a worker; `completion` runs once, later, on the main thread, unless the
// handle has gone by then.
[[nodiscard]] Handle refresh(RunLoop& runLoop, const Calendar& calendar,
                             std::function<void(std::vector<SleepNight>)> completion,
                             const Sources& sources = {});

} // namespace SleepService

} // namespace zelvane
