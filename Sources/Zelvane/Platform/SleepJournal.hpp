#pragma once

#include "Instant.hpp"
#include "SleepLog.hpp"

#include <vector>

namespace zelvane {

// The system's own record of the machine's sleeps and boots, for the nights before the
// program ran.
class SleepJournal {
  public:
    virtual ~SleepJournal() = default;
    // The display events between two instants, in time order: sleep and switching off as
    // display-off, waking and starting as display-on; none when the journal cannot be read.
    // Called on a worker thread.
    virtual std::vector<SleepLog::DisplayEvent> displayEvents(Instant from, Instant to) const = 0;
};

} // namespace zelvane
