#include "Calendar.hpp"

#include <cmath>
#include <cstdlib>
#include <date/tz.h>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace zelvane {

namespace {

using date::local_seconds;
using date::sys_seconds;

std::optional<std::string> zoneFromTZ() {
    const char* tz = std::getenv("TZ");
    if (!tz || !*tz) return std::nullopt;
    std::string_view name(tz);
    if (name.front() == ':') name.remove_prefix(1);
    if (name.empty()) return std::nullopt;
    return std::string(name);
}

std::optional<std::string> zoneFromLocaltimeLink() {
    std::error_code error;
    auto target = std::filesystem::read_symlink("/etc/localtime", error);
    if (error) return std::nullopt;
    // The link points into a zoneinfo tree: the identifier is the part after "zoneinfo/".
    std::string text = target.string();
    auto at = text.rfind("zoneinfo/");
    if (at == std::string::npos) return std::nullopt;
    return text.substr(at + 9);
}

std::optional<std::string> zoneFromEtcTimezone() {
    std::ifstream file("/etc/timezone");
    std::string line;
    if (!std::getline(file, line)) return std::nullopt;
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back())))
        line.pop_back();
    if (line.empty()) return std::nullopt;
    return line;
}

} // namespace

std::optional<Calendar> Calendar::named(std::string_view identifier) {
    try {
        const date::time_zone* zone = date::locate_zone(identifier);
        return Calendar(zone, std::string(identifier));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

Calendar Calendar::utc() {
    if (auto calendar = named("UTC")) return *calendar;
    if (auto calendar = named("Etc/UTC")) return *calendar;
    // A database without UTC is unusable; there is nothing sensible to fall back to.
    std::abort();
}

Calendar Calendar::current() {
    for (auto source : {zoneFromTZ, zoneFromLocaltimeLink, zoneFromEtcTimezone}) {
        if (auto identifier = source())
            if (auto calendar = named(*identifier)) return *calendar;
    }
    return utc();
}

date::local_days Calendar::day(Instant instant) const {
    auto seconds = date::floor<std::chrono::seconds>(instant);
    auto local = zone_->to_local(sys_seconds(seconds.time_since_epoch()));
    return date::floor<date::days>(local);
}

WallClock Calendar::wallClock(Instant instant) const {
    auto seconds = date::floor<std::chrono::seconds>(instant);
    auto local = zone_->to_local(sys_seconds(seconds.time_since_epoch()));
    auto days = date::floor<date::days>(local);
    date::year_month_day ymd(days);
    date::hh_mm_ss<std::chrono::seconds> time(local - days);
    return {int(ymd.year()),           unsigned(ymd.month()),       unsigned(ymd.day()),
            int(time.hours().count()), int(time.minutes().count()), int(time.seconds().count())};
}

Instant Calendar::at(date::local_days day, int hour, int minute, int second) const {
    local_seconds local = day + std::chrono::hours(hour) + std::chrono::minutes(minute) +
                          std::chrono::seconds(second);
    auto info = zone_->get_info(local);
    sys_seconds result;
    switch (info.result) {
    case date::local_info::nonexistent:
        result = info.second.begin; // the end of the gap
        break;
    default: // unique, or ambiguous: the first occurrence uses the earlier offset
        result = sys_seconds((local - info.first.offset).time_since_epoch());
        break;
    }
    return Instant(std::chrono::duration_cast<Seconds>(result.time_since_epoch()));
}

} // namespace zelvane
