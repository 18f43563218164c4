#pragma once

#include "SleepJournal.hpp"

#include <filesystem>
#include <vector>

namespace zelvane {

// The systemd journal through libsystemd's sd-journal (opened on first use): sleep entered
// (MESSAGE_ID 6bbd95ee977941e497c48be27c254128) as display-off, sleep left
// (8811e6df2a8e40f58a94cea26f8ebf14) as display-on, and between two boots the last entry of
// the first as display-off and the first entry of the next as display-on. Only matches and
// seeks inside the window: never a walk over the whole journal. A user who may not read the
// system journal, or a machine without one, gets no events and no message.
class SystemJournal : public SleepJournal {
  public:
    // The local machine's system journal.
    SystemJournal() = default;
    // These journal files instead.
    explicit SystemJournal(std::vector<std::filesystem::path> files) : files_(std::move(files)) {}

    std::vector<SleepLog::DisplayEvent> displayEvents(Instant from, Instant to) const override;

  private:
    std::vector<std::filesystem::path> files_;
};

} // namespace zelvane
