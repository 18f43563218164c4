#pragma once

#include "Calendar.hpp"
#include "Instant.hpp"

#include <optional>

namespace zelvane {

struct SunTimes {
    Instant sunrise, sunset;
    bool operator==(const SunTimes&) const = default;
};

// Degrees: latitude north positive, longitude east positive.
struct Coordinates {
    double latitude = 0, longitude = 0;
    bool operator==(const Coordinates&) const = default;
};

// A place on the Earth: both finite, the latitude within ±90 and the longitude within ±180.
inline bool onTheEarth(double latitude, double longitude) {
    return latitude >= -90 && latitude <= 90 && longitude >= -180 && longitude <= 180;
}

// The NOAA solar calculator, refined by three passes per event.
namespace SunCalc {

struct SolarParameters {
    double equationOfTime; // minutes of time
    double declination;    // degrees
};

SolarParameters solarParameters(Instant at);

// Sunrise and sunset of the local day containing `on`; absent on polar days and nights.
std::optional<SunTimes> sunTimes(Instant on, double latitude, double longitude,
                                 const Calendar& calendar);

// As sunTimes, with 07:00 and 18:00 local time where the sun does not rise or set.
SunTimes sunTimesOrDefault(Instant on, double latitude, double longitude, const Calendar& calendar);

} // namespace SunCalc

} // namespace zelvane
