#pragma once

#include "SunCalc.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvane {

// Where a time zone lies: the principal city that the system's zone.tab gives a zone, found
// also for the other names a zone goes by (US/Pacific for America/Los_Angeles). The files are
// the caller's to read.
namespace ZoneCoordinates {

inline constexpr std::string_view systemTable = "/usr/share/zoneinfo/zone.tab";

std::optional<Coordinates> lookup(std::string_view identifier, std::string_view zoneTab);
// Reads the system table; absent when it cannot be read.
std::optional<Coordinates> lookup(std::string_view identifier);
// An ISO 6709 field: ±DDMM±DDDMM or ±DDMMSS±DDDMMSS.
std::optional<Coordinates> parse(std::string_view field);

// The zone a link name stands for in tzdata's own text: the `backward` file's lines
// "Link TARGET NAME", or tzdata.zi's "L TARGET NAME". Absent where `links` has no such link.
std::optional<std::string> linkTarget(std::string_view name, std::string_view links);

// The place of a zone that goes by several names: `names` are the identifier and then the
// names its zone file links to, `links` the text of tzdata's link lines. The first of them
// that zone.tab lists gives the place, else the first zone they are aliases of. Absent for a
// zone of no place (UTC, Etc/GMT-9) and an unknown one.
std::optional<Coordinates> locate(const std::vector<std::string>& names, std::string_view zoneTab,
                                  std::string_view links);

} // namespace ZoneCoordinates

} // namespace zelvane
