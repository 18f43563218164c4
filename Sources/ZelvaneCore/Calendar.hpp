#pragma once

#include "Instant.hpp"

#include <date/date.h>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zelvane {

class TimeZone;

// The wall-clock reading of an instant in one time zone.
struct WallClock {
    int year = 0;
    unsigned month = 0, day = 0;
    int hour = 0, minute = 0, second = 0;
    bool operator==(const WallClock&) const = default;
};

// Local days and wall-clock times of one time zone, from the system's tz database.
// A wall time inside a daylight-saving gap resolves to the end of the gap (the next existing
// time); a repeated wall time resolves to its first occurrence. The start of a day whose
// midnight is skipped is therefore the first instant of that day.
class Calendar {
  public:
    // The zone with this identifier (such as Europe/Madrid), or absent when the system's
    // database does not know it.
    static std::optional<Calendar> named(std::string_view identifier);

    // The user's current zone: TZ when it names a zone (with or without a leading colon),
    // else the zone /etc/localtime links to, else /etc/timezone, else UTC.
    static Calendar current();

    static Calendar utc();

    const std::string& identifier() const { return identifier_; }

    date::local_days day(Instant instant) const;
    WallClock wallClock(Instant instant) const;
    int hour(Instant instant) const { return wallClock(instant).hour; }

    // The instant of a wall-clock time on a local day, with the gap and repetition policies.
    Instant at(date::local_days day, int hour, int minute, int second = 0) const;
    Instant startOfDay(date::local_days day) const { return at(day, 0, 0, 0); }
    Instant startOfDay(Instant instant) const { return startOfDay(day(instant)); }

    bool operator==(const Calendar& other) const { return zone_ == other.zone_; }

  private:
    Calendar(std::shared_ptr<const TimeZone> zone, std::string identifier)
        : zone_(std::move(zone)), identifier_(std::move(identifier)) {}

    // Local seconds since 1970 of a UTC instant.
    std::int64_t localSeconds(Instant instant) const;

    std::shared_ptr<const TimeZone> zone_;
    std::string identifier_;
};

} // namespace zelvane
