#pragma once

#include <chrono>

namespace zelvane {

// Seconds as a double; a distinct type keeps durations from mixing with minutes or counts.
using Seconds = std::chrono::duration<double>;

// An absolute point in time: seconds since 1970-01-01 00:00:00 UTC.
using Instant = std::chrono::time_point<std::chrono::system_clock, Seconds>;

constexpr Instant instantFromSeconds(double secondsSince1970) {
    return Instant(Seconds(secondsSince1970));
}

constexpr double secondsSince1970(Instant instant) {
    return instant.time_since_epoch().count();
}

// The difference b - a in seconds.
constexpr double secondsBetween(Instant a, Instant b) {
    return (b - a).count();
}

constexpr Instant operator+(Instant instant, double seconds) {
    return instant + Seconds(seconds);
}
constexpr Instant operator-(Instant instant, double seconds) {
    return instant - Seconds(seconds);
}

inline Instant systemNow() {
    return std::chrono::time_point_cast<Seconds>(std::chrono::system_clock::now());
}

} // namespace zelvane
