#pragma once

#include "Calendar.hpp"
#include "Instant.hpp"
#include "SunCalc.hpp"

#include <functional>
#include <optional>
#include <string_view>

namespace zelvane {

// The key instants of one night.
struct NightPlan {
    Instant eveningDay;         // start of the local day whose evening this night belongs to
    Instant sunset;             // on the evening day
    Instant bedtime;            // on the evening day, or after midnight on the next day
    Instant sunrise;            // on the day after the evening day
    Instant morningWindowStart; // 05:00 on the next day
    Instant morningWindowEnd;   // 12:00 on the next day
    bool operator==(const NightPlan&) const = default;
};

enum class Phase { day, evening, beforeBed, night, morning };

std::string_view text(Phase phase);

// The night level: 0 day, 1 evening, 2 before bed, 3 night.
namespace Curve {

inline constexpr double sunsetRamp = 3600.0; // seconds from level 0 to 1 after sunset
inline constexpr double wakeRamp = 1200.0;   // seconds from level 3 to 0 after the morning starts
inline constexpr int defaultBedtime = 1410;  // minutes after local midnight (23:30)

// Sun times of the local day starting at the given instant.
using SunTimesSource = std::function<SunTimes(Instant dayStart)>;

NightPlan plan(Instant at, const Calendar& calendar, int bedtimeMinutes,
               const SunTimesSource& sunTimes);
Instant morningStart(const NightPlan& plan, std::optional<Instant> wake);
double level(Instant at, const NightPlan& plan, std::optional<Instant> wake);
Phase phase(Instant at, const NightPlan& plan, std::optional<Instant> wake, double level);

// Minutes counted from local noon, so bedtimes on both sides of midnight lie on one line.
int nightAxis(int clockMinutes);
int clockMinutes(int fromNightAxis);

} // namespace Curve

} // namespace zelvane
