/*
 * Finds the coordinates of a time zone in the text of zone.tab, following aliases where the name
 * itself is not listed. locate drives the search: it tries lookup on each given name, then walks
 * linkTarget from name to name and looks up every target on the way. lookup hands the coordinate
 * column of the matching row to parse. The parsers work on views into the caller's text, and what
 * is returned is a copy that does not depend on it.
 */
#include "ZoneTable.hpp"

#include "Files.hpp"

#include <algorithm>
#include <utility>

namespace zelvane {

namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Checks neither for digits nor for overflow: component passes runs of two or three characters
// that it has already checked.
int number(std::string_view digits) {
    int value = 0;
    for (char c : digits)
        value = value * 10 + (c - '0');
    return value;
}

// Turns one signed run into decimal degrees; degreeDigits is 2 for a latitude and 3 for a
// longitude, which tells where the minutes begin. "-00341" with 3 gives 3 + 41/60, negated to
// about -3.683. The sign is applied last so that minutes and seconds count in the same direction
// as the degrees.
std::optional<double> component(std::string_view run, size_t degreeDigits) {
    if (run.empty() || (run[0] != '+' && run[0] != '-')) return std::nullopt;
    std::string_view digits = run.substr(1);
    if (digits.size() < degreeDigits + 2) return std::nullopt;
    for (char c : digits)
        if (!isDigit(c)) return std::nullopt;
    double value =
        number(digits.substr(0, degreeDigits)) + number(digits.substr(degreeDigits, 2)) / 60.0;
    if (digits.size() >= degreeDigits + 4)
        value += number(digits.substr(degreeDigits + 2, 2)) / 3600.0;
    return run[0] == '-' ? -value : value;
}

} // namespace

std::optional<Coordinates> ZoneCoordinates::parse(std::string_view field) {
    if (field.size() < 2) return std::nullopt;
    // The search starts at 1 to pass over the latitude's own sign; the next sign opens the
    // longitude, so "+4024-00341" splits into "+4024" and "-00341".
    size_t split = field.find_first_of("+-", 1);
    if (split == std::string_view::npos) return std::nullopt;
    auto latitude = component(field.substr(0, split), 2);
    if (!latitude) return std::nullopt;
    auto longitude = component(field.substr(split), 3);
    if (!longitude) return std::nullopt;
    return Coordinates{*latitude, *longitude};
}

std::optional<Coordinates> ZoneCoordinates::lookup(std::string_view identifier,
                                                   std::string_view zoneTab) {
    size_t start = 0;
    while (start < zoneTab.size()) {
        size_t end = zoneTab.find('\n', start);
        if (end == std::string_view::npos) end = zoneTab.size();
        std::string_view line = zoneTab.substr(start, end - start);
        // Moved on before the checks below, so that each continue goes to the next line.
        start = end + 1;
        if (line.empty() || line.front() == '#') continue;
        size_t firstTab = line.find('\t');
        if (firstTab == std::string_view::npos) continue;
        size_t secondTab = line.find('\t', firstTab + 1);
        if (secondTab == std::string_view::npos) continue;
        std::string_view zone = line.substr(secondTab + 1);
        // The zone is the third column and may be the last: without a further tab, find gives npos
        // and substr keeps the whole rest.
        zone = zone.substr(0, zone.find('\t'));
        // The first matching row decides, even if its coordinates do not parse.
        if (zone == identifier) return parse(line.substr(firstTab + 1, secondTab - firstTab - 1));
    }
    return std::nullopt;
}

std::optional<Coordinates> ZoneCoordinates::lookup(std::string_view identifier) {
    auto table = readFile(std::string(systemTable));
    if (!table) return std::nullopt;
    return lookup(identifier, *table);
}

namespace {

// tzdata 2024b made the System V names links to a city; a database built with the "backzone"
// data (Debian's) keeps them as zones of their own, which zone.tab does not list.
constexpr std::pair<std::string_view, std::string_view> systemVZones[] = {
    {"EST5EDT", "America/New_York"}, {"CST6CDT", "America/Chicago"},
    {"MST7MDT", "America/Denver"},   {"PST8PDT", "America/Los_Angeles"},
    {"EST", "America/Panama"},       {"MST", "America/Phoenix"},
    {"HST", "Pacific/Honolulu"},     {"CET", "Europe/Brussels"},
    {"MET", "Europe/Brussels"},      {"EET", "Europe/Athens"},
    {"WET", "Europe/Lisbon"},
};

// The next whitespace-separated field of a zic line; empty at its end or at a comment.
std::string_view field(std::string_view& line) {
    // Cuts the field off the front of the caller's line, so successive calls give successive
    // fields. The result is a view into the original text and stays valid after line has moved on.
    size_t start = line.find_first_not_of(" \t\r");
    if (start == std::string_view::npos || line[start] == '#') {
        line = {};
        return {};
    }
    // Stopping at '#' leaves the comment at the front of line, where the next call ends on it.
    // With no delimiter left, end is npos and substr clamps the length to the rest.
    size_t end = line.find_first_of(" \t\r#", start);
    std::string_view result = line.substr(start, end - start);
    line = end == std::string_view::npos ? std::string_view() : line.substr(end);
    return result;
}

// zic takes any leading part of a keyword, in either case: "L", "Li" and "Link" alike.
bool isLinkKeyword(std::string_view word) {
    constexpr std::string_view link = "link";
    if (word.empty() || word.size() > link.size()) return false;
    // Setting bit 0x20 lowers an ASCII capital: 'L' (0x4C) becomes 'l' (0x6C).
    for (size_t i = 0; i < word.size(); ++i)
        if ((word[i] | 0x20) != link[i]) return false;
    return true;
}

// "posix/Europe/Paris" and "right/Europe/Paris" are Europe/Paris with other leap seconds.
std::string_view withoutVariant(std::string_view name) {
    for (std::string_view variant : {"posix/", "right/"})
        if (name.substr(0, variant.size()) == variant) return name.substr(variant.size());
    return name;
}

} // namespace

std::optional<std::string> ZoneCoordinates::linkTarget(std::string_view name,
                                                       std::string_view links) {
    for (size_t start = 0; start < links.size();) {
        size_t end = std::min(links.find('\n', start), links.size());
        std::string_view line = links.substr(start, end - start);
        start = end + 1;
        // The three calls to field must run in this order, as each consumes its part of the line:
        // keyword, target, then link name.
        if (!isLinkKeyword(field(line))) continue;
        std::string_view target = field(line);
        if (!target.empty() && field(line) == name) return std::string(target);
    }
    // Reached only when the text holds no such link, so the text takes precedence over the
    // built-in table.
    for (auto [link, target] : systemVZones)
        if (link == name) return std::string(target);
    return std::nullopt;
}

std::optional<Coordinates> ZoneCoordinates::locate(const std::vector<std::string>& names,
                                                   std::string_view zoneTab,
                                                   std::string_view links) {
    // All names are tried directly before an alias is followed, so a later name that is listed
    // wins over an alias of the first.
    for (const std::string& name : names)
        if (auto found = lookup(withoutVariant(name), zoneTab)) return found;
    // An alias may name another alias; a few steps reach any zone, and a loop ends.
    constexpr int steps = 8;
    for (const std::string& name : names) {
        std::string alias(withoutVariant(name));
        for (int step = 0; step < steps; ++step) {
            // For US/Pacific, a line "L America/Los_Angeles US/Pacific" gives America/Los_Angeles,
            // which is looked up at once. If that is not listed, it becomes the alias for the next
            // step.
            auto target = linkTarget(alias, links);
            if (!target) break;
            if (auto found = lookup(*target, zoneTab)) return found;
            alias = std::move(*target);
        }
    }
    return std::nullopt;
}

} // namespace zelvane
