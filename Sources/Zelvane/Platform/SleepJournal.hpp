#pragma once

#include "Calendar.hpp"
#include "Instant.hpp"

#include <string>

namespace zelvane {

// The system's own record of the machine's sleeps and boots, for the nights before the
// program ran.
class SleepJournal {
  public:
    virtual ~SleepJournal() = default;
    // The display events between two instants as the sleep-log parser's lines (sleep and
    // switching off as display-off, waking and starting as display-on), local times in
    // `calendar`; empty when the journal cannot be read. Called on a worker thread.
    virtual std::string displayEvents(Instant from, Instant to, const Calendar& calendar) const = 0;
};

} // namespace zelvane
