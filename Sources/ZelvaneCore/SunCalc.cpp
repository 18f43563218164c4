/*
 * Computes sunrise and sunset for one place and one local day. sunTimes takes local noon as its
 * reference and runs event once for each of the two; event feeds each estimate back into
 * solarParameters to sharpen the next. If either event has no horizon crossing, there is no result
 * at all, and sunTimesOrDefault puts fixed clock times in place of both. No state is kept between
 * calls.
 */
#include "SunCalc.hpp"

#include <cmath>

namespace zelvane {

namespace {

constexpr double pi = 3.141592653589793;
constexpr double cosZenith = -0.01453808050249674; // cos 90.833°: refraction plus solar radius
constexpr int passesPerEvent = 3;

double radians(double degrees) {
    return degrees * pi / 180;
}
double degrees(double radians) {
    return radians * 180 / pi;
}
double sinDeg(double angle) {
    return std::sin(radians(angle));
}
double cosDeg(double angle) {
    return std::cos(radians(angle));
}

// One sunrise (direction -1) or sunset (+1), refined from the noon reference.
std::optional<Instant> event(double direction, double reference, double cosPhi, double tanPhi,
                             double meanNoonMinutes, double dayBase) {
    double estimate = reference;
    for (int pass = 0; pass < passesPerEvent; ++pass) {
        // The first pass takes the sun's position at local noon, the later ones at the time just
        // estimated, since both values drift during the day.
        auto [equationOfTime, declination] = SunCalc::solarParameters(instantFromSeconds(estimate));
        double cosH =
            cosZenith / (cosDeg(declination) * cosPhi) - tanPhi * std::tan(radians(declination));
        if (!(std::fabs(cosH) <= 1)) return std::nullopt; // also NaN
        double hourAngle = degrees(std::acos(cosH));
        double solarNoon = (meanNoonMinutes - equationOfTime) * 60 + dayBase;
        // dayBase is a UTC midnight, so solar noon can land a day away from local noon. At
        // longitude 178 and UTC+13, local noon is 23:00 UTC but the mean solar noon comes out as
        // 00:08 of the same UTC day, nearly 23 hours early; a day is added.
        if (solarNoon - reference > 43200) solarNoon -= 86400;
        if (reference - solarNoon > 43200) solarNoon += 86400;
        // One degree of hour angle is 4 minutes: 90 degrees puts the event 21600 s from solar
        // noon.
        estimate = solarNoon + direction * hourAngle * 4 * 60;
    }
    return instantFromSeconds(estimate);
}

} // namespace

SunCalc::SolarParameters SunCalc::solarParameters(Instant at) {
    // 2440587.5 is the Julian date of the 1970 epoch; t then counts Julian centuries from noon on
    // 2000-01-01.
    double jd = secondsSince1970(at) / 86400 + 2440587.5;
    double t = (jd - 2451545) / 36525;
    double l0 = std::fmod(280.46646 + t * (36000.76983 + 0.0003032 * t), 360);
    double m = 357.52911 + t * (35999.05029 - 0.0001537 * t);
    double e = 0.016708634 - t * (0.000042037 + 0.0000001267 * t);
    double centre = sinDeg(m) * (1.914602 - t * (0.004817 + 0.000014 * t)) +
                    sinDeg(2 * m) * (0.019993 - 0.000101 * t) + sinDeg(3 * m) * 0.000289;
    double omega = 125.04 - 1934.136 * t;
    double lambda = l0 + centre - 0.00569 - 0.00478 * sinDeg(omega);
    double epsilon0 = 23 + (26 + (21.448 - t * (46.815 + t * (0.00059 - t * 0.001813))) / 60) / 60;
    double epsilon = epsilon0 + 0.00256 * cosDeg(omega);
    double declination = degrees(std::asin(sinDeg(epsilon) * sinDeg(lambda)));
    double y = std::pow(std::tan(radians(epsilon / 2)), 2);
    double equation = y * sinDeg(2 * l0) - 2 * e * sinDeg(m) +
                      4 * e * y * sinDeg(m) * cosDeg(2 * l0) - 0.5 * y * y * sinDeg(4 * l0) -
                      1.25 * e * e * sinDeg(2 * m);
    return {4 * degrees(equation), declination};
}

std::optional<SunTimes> SunCalc::sunTimes(Instant on, double latitude, double longitude,
                                          const Calendar& calendar) {
    auto day = calendar.day(on);
    Instant noon = calendar.startOfDay(day) + 43200.0; // hour component +12, no wrapping
    double phi = radians(latitude);
    double cosPhi = std::cos(phi), tanPhi = std::tan(phi);
    double meanNoonMinutes = 720 - 4 * longitude;
    double reference = secondsSince1970(noon);
    // floor, not truncation, so that instants before 1970 also go back to the start of their UTC
    // day.
    double dayBase = std::floor(reference / 86400) * 86400;
    auto sunrise = event(-1, reference, cosPhi, tanPhi, meanNoonMinutes, dayBase);
    if (!sunrise) return std::nullopt;
    auto sunset = event(+1, reference, cosPhi, tanPhi, meanNoonMinutes, dayBase);
    if (!sunset) return std::nullopt;
    return SunTimes{*sunrise, *sunset};
}

SunTimes SunCalc::sunTimesOrDefault(Instant on, double latitude, double longitude,
                                    const Calendar& calendar) {
    if (auto times = sunTimes(on, latitude, longitude, calendar)) return *times;
    auto day = calendar.day(on);
    return {calendar.at(day, 7, 0), calendar.at(day, 18, 0)};
}

} // namespace zelvane
