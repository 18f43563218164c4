/*
 * Turns an instant into a night level from 0 to 3 and a phase. plan fixes the key instants of one
 * night; level and phase work from that plan, and both ask morningStart where the morning begins.
 * phase takes a finished level, so level runs first with the same instant, plan and wake.
 */
#include "Curve.hpp"

#include <algorithm>

namespace zelvane {

namespace {

// A value of 0 or less becomes 0, otherwise the smaller of the value and the bound.
double clampTo(double value, double upper) {
    return value <= 0 ? 0 : std::min(value, upper);
}

} // namespace

std::string_view text(Phase phase) {
    switch (phase) {
    case Phase::day:
        return "day";
    case Phase::evening:
        return "evening";
    case Phase::beforeBed:
        return "beforeBed";
    case Phase::night:
        return "night";
    case Phase::morning:
        return "morning";
    }
    return "day";
}

NightPlan Curve::plan(Instant at, const Calendar& calendar, int bedtimeMinutes,
                      const SunTimesSource& sunTimes) {
    date::local_days today = calendar.day(at);
    // From local noon on, an instant belongs to the coming evening; before noon to the last.
    date::local_days eveningDay = calendar.hour(at) < 12 ? today - date::days(1) : today;
    date::local_days nextDay = eveningDay + date::days(1);
    // A bedtime under 720 minutes lies past midnight: 30 is 00:30 on nextDay, 1410 is 23:30 on
    // eveningDay.
    date::local_days bedDay = bedtimeMinutes < 720 ? nextDay : eveningDay;

    Instant eveningStart = calendar.startOfDay(eveningDay);
    Instant nextStart = calendar.startOfDay(nextDay);
    return NightPlan{
        eveningStart,
        sunTimes(eveningStart).sunset,
        calendar.at(bedDay, bedtimeMinutes / 60, bedtimeMinutes % 60),
        sunTimes(nextStart).sunrise,
        calendar.at(nextDay, 5, 0),
        calendar.at(nextDay, 12, 0),
    };
}

Instant Curve::morningStart(const NightPlan& plan, std::optional<Instant> wake) {
    // A wake outside the window is ignored, and one after sunrise changes nothing.
    if (wake && plan.morningWindowStart <= *wake && *wake < plan.morningWindowEnd)
        return std::min(*wake, plan.sunrise);
    return plan.sunrise;
}

double Curve::level(Instant at, const NightPlan& plan, std::optional<Instant> wake) {
    double s = secondsBetween(plan.sunset, at);
    double b = secondsBetween(plan.bedtime, at);
    double w = secondsBetween(morningStart(plan, wake), at);
    double sunsetPart = clampTo(s / sunsetRamp, 1);
    double preBedPart = clampTo(1 + (b + 7200) / 3600, 2);
    double bedPart = clampTo(2 + (b + 1800) / 1800, 3);
    // The highest ramp wins: 45 minutes before bedtime preBedPart is capped at 2 and bedPart is
    // 1.5, so the evening holds at 2.
    double evening = std::max({sunsetPart, preBedPart, bedPart});
    // Before the morning w is negative and the cap stays 3; 600 seconds in, it is 1.5.
    double morningCap = clampTo(3 * (1 - w / wakeRamp), 3);
    return std::min(morningCap, evening);
}

Phase Curve::phase(Instant at, const NightPlan& plan, std::optional<Instant> wake, double level) {
    // Tested first, since a level falling through 2 and 1 would otherwise read as beforeBed or
    // evening.
    if (at >= morningStart(plan, wake) && level > 0.001) return Phase::morning;
    if (level <= 0.001) return Phase::day;
    if (level <= 1.001) return Phase::evening;
    if (level < 2.999) return Phase::beforeBed;
    return Phase::night;
}

int Curve::nightAxis(int clockMinutes) {
    return clockMinutes < 720 ? clockMinutes + 720 : clockMinutes - 720;
}

int Curve::clockMinutes(int fromNightAxis) {
    // The remainder can be negative: -800 gives -80, which the next line lifts to 1360.
    int minutes = (fromNightAxis + 720) % 1440;
    return minutes < 0 ? minutes + 1440 : minutes;
}

} // namespace zelvane
