#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvane {

// One zone of the system's tz database, read straight from its TZif file: the recorded
// transitions, then the POSIX rule of the file's footer for later years. Reading one file
// instead of indexing the whole database keeps start-up fast.
class TimeZone {
  public:
    // The zone from /usr/share/zoneinfo (or $TZDIR); shared and immutable once loaded.
    static std::shared_ptr<const TimeZone> load(std::string_view identifier);
    // Coordinated time, whether or not the database has it.
    static std::shared_ptr<const TimeZone> utc();
    // A zone from the bytes of a TZif file.
    static std::shared_ptr<const TimeZone> parse(std::string_view bytes);

    // Seconds east of UTC at a UTC instant (whole seconds since 1970).
    std::int64_t offset(std::int64_t utc) const;

  private:
    struct Rule; // the footer's daylight-saving rule

    std::vector<std::int64_t> transitions_; // UTC seconds, ascending
    std::vector<std::int32_t> offsets_;     // the offset from each transition on
    std::int32_t initialOffset_ = 0;        // before the first transition
    std::shared_ptr<const Rule> rule_;      // after the last one; absent: the last offset holds
};

} // namespace zelvane
