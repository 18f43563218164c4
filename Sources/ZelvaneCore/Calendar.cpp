#include "Calendar.hpp"

#include "Files.hpp"
#include "TimeZone.hpp"
#include <cmath>
#include <cstdlib>

#include <filesystem>
#include <system_error>

namespace zelvane {

namespace {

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
    auto text = readFile("/etc/timezone");
    if (!text || text->empty()) return std::nullopt;
    std::string line = text->substr(0, text->find('\n'));
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back())))
        line.pop_back();
    if (line.empty()) return std::nullopt;
    return line;
}

} // namespace

std::optional<Calendar> Calendar::named(std::string_view identifier) {
    auto zone = TimeZone::load(identifier);
    if (!zone) return std::nullopt;
    return Calendar(std::move(zone), std::string(identifier));
}

Calendar Calendar::utc() {
    if (auto calendar = named("UTC")) return *calendar;
    return Calendar(TimeZone::utc(), "UTC");
}

Calendar Calendar::current() {
    for (auto source : {zoneFromTZ, zoneFromLocaltimeLink, zoneFromEtcTimezone}) {
        if (auto identifier = source())
            if (auto calendar = named(*identifier)) return *calendar;
    }
    return utc();
}

std::int64_t Calendar::localSeconds(Instant instant) const {
    std::int64_t utc = std::int64_t(std::floor(secondsSince1970(instant)));
    return utc + zone_->offset(utc);
}

date::local_days Calendar::day(Instant instant) const {
    std::int64_t local = localSeconds(instant);
    return date::local_days(date::days(local >= 0 ? local / 86400 : -((-local + 86399) / 86400)));
}

WallClock Calendar::wallClock(Instant instant) const {
    std::int64_t local = localSeconds(instant);
    date::local_days days = day(instant);
    std::int64_t second = local - std::int64_t(days.time_since_epoch().count()) * 86400;
    date::year_month_day ymd(days);
    return {int(ymd.year()),    unsigned(ymd.month()), unsigned(ymd.day()),
            int(second / 3600), int(second / 60 % 60), int(second % 60)};
}

Instant Calendar::at(date::local_days day, int hour, int minute, int second) const {
    const std::int64_t local = std::int64_t(day.time_since_epoch().count()) * 86400 +
                               std::int64_t(hour) * 3600 + minute * 60 + second;
    auto offset = [this](std::int64_t utc) { return zone_->offset(utc); };
    // Offsets lie within ±15 hours: those in force on either side of the wall time, and the
    // one at its naive reading, are the candidates. The earliest instant that reads as the
    // wall time is its first occurrence.
    const std::int64_t window = 15 * 3600;
    std::int64_t early = offset(local - window), late = offset(local + window);
    std::optional<std::int64_t> first;
    for (std::int64_t candidate : {early, late, offset(local - offset(local))}) {
        std::int64_t utc = local - candidate;
        if (offset(utc) == candidate && (!first || utc < *first)) first = utc;
    }
    if (!first) {
        // Skipped by a jump forward: the end of the gap, the instant the jump happens.
        std::int64_t before = local - late, after = local - early; // offsets early, then late
        while (after - before > 1) {
            std::int64_t middle = before + (after - before) / 2;
            (offset(middle) == early ? before : after) = middle;
        }
        first = after;
    }
    return instantFromSeconds(double(*first));
}

} // namespace zelvane
