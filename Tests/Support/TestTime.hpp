/*
 * Lets tests write and compare instants as readable text. Parsing goes through `local`, which
 * hands the date and time fields to the calendar, and formatting takes the calendar's wall clock
 * apart again, so the same instant reads differently under calendars of different zones.
 */
#pragma once

#include "Calendar.hpp"
#include "Instant.hpp"

#include <cstdio>
#include <stdexcept>
#include <string>

namespace zelvane::testing {

inline Calendar zone(const std::string& identifier) {
    auto calendar = Calendar::named(identifier);
    if (!calendar) throw std::runtime_error("unknown zone " + identifier);
    return *calendar;
}

// "2026-10-17 21:40" or "2026-10-17 21:40:05" as a wall-clock time in the calendar.
inline Instant local(const Calendar& calendar, const std::string& text) {
    int y, mo, d, h, mi, s = 0;
    // sscanf returns the fields it converted: "2026-10-17 21:40" gives 5 and leaves `s` at 0,
    // while "2026-10-17" gives 3 and throws.
    if (std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d", &y, &mo, &d, &h, &mi, &s) < 5)
        throw std::runtime_error("bad time " + text);
    date::local_days day{date::year(y) / date::month(unsigned(mo)) / date::day(unsigned(d))};
    return calendar.at(day, h, mi, s);
}

inline Instant utc(const std::string& text) {
    return local(Calendar::utc(), text);
}

// The local "HH:MM:SS" of an instant.
inline std::string clockText(const Calendar& calendar, Instant instant) {
    WallClock c = calendar.wallClock(instant);
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", c.hour, c.minute, c.second);
    return text;
}

// Zero-padded to the longer form `local` accepts, such as "2026-03-07 09:05:00".
inline std::string dateTimeText(const Calendar& calendar, Instant instant) {
    WallClock c = calendar.wallClock(instant);
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u %02d:%02d:%02d", c.year, c.month, c.day,
                  c.hour, c.minute, c.second);
    return text;
}

} // namespace zelvane::testing
