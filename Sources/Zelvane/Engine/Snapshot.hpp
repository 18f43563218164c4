#pragma once

#include "Curve.hpp"
#include "Instant.hpp"
#include "Look.hpp"

#include <optional>

namespace zelvane {

struct BedtimeSource {
    enum Kind { learned, manual, standard };
    Kind kind = standard;
    int nights = 0; // for learned: how many nights the bedtime was computed from
    bool operator==(const BedtimeSource&) const = default;
};

// `manual`: the place the user set, which the location service does not replace.
enum class LocationSource { exact, timeZone, fallback, manual };

// The engine's reading of the night at one instant.
struct Snapshot {
    Instant now;
    NightPlan plan;
    double level = 0; // the curve's level, never reduced for a pause
    Look look;        // the user's warmth at that level
    Phase phase = Phase::day;
    std::optional<Instant> pausedUntil; // present only while the pause lies after `now`
    int bedtimeMinutes = Curve::defaultBedtime;
    BedtimeSource bedtimeSource;
    double latitude = 0, longitude = 0;
    LocationSource locationSource = LocationSource::fallback;
    bool operator==(const Snapshot&) const = default;
};

} // namespace zelvane
