#pragma once

#include "SleepLog.hpp"

#include <ostream>
#include <string_view>
#include <vector>

namespace zelvane {

// A display event as a failed expectation shows it.
inline void PrintTo(const SleepLog::DisplayEvent& event, std::ostream* out) {
    *out << (event.on ? "on at " : "off at ") << secondsSince1970(event.date);
}

namespace testing {

// The display events of event lines ("2026-12-01 23:10:00 +0100 Display is turned off"), as
// the sleep-log parser reads them.
inline std::vector<SleepLog::DisplayEvent> eventsOf(std::string_view lines) {
    SleepLog::EventReader reader;
    reader.read(lines);
    reader.finish();
    return reader.takeEvents();
}

} // namespace testing

} // namespace zelvane
