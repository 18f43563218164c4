/*
 * Turns the bytes of a TZif file into a table of transitions with an optional yearly rule, and
 * answers which UTC offset is in force at an instant. load checks the identifier, reads the file,
 * has parse build the zone and keeps each success in a map shared by the whole process. parse
 * rejects a file whose tables are damaged, but a footer it cannot read only leaves the zone
 * without a rule. offset searches the table and hands over to the rule from the last transition
 * on.
 */
#include "TimeZone.hpp"

#include "Files.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <date/date.h>
#include <map>
#include <mutex>

namespace zelvane {

namespace {

// Sign-extends 4-byte values, so FF FF F1 F0 reads as -3600. There is no bounds check here: the
// caller must know that all the bytes exist.
std::int64_t bigEndian(std::string_view bytes, size_t at, size_t size) {
    std::uint64_t value = 0;
    for (size_t i = 0; i < size; ++i)
        value = value << 8 | std::uint8_t(bytes[at + i]);
    if (size == 4) return std::int32_t(std::uint32_t(value));
    return std::int64_t(value);
}

// A position in the POSIX TZ grammar of the footer.
struct Reader {
    std::string_view text;
    // A failed name, number or time may leave this moved forward, so callers give up on the text
    // instead of trying another reading.
    size_t at = 0;
    bool more() const { return at < text.size(); }
    // The zero character at the end matches nothing that take is asked for, so running out of text
    // fails like a wrong character.
    char peek() const { return more() ? text[at] : '\0'; }
    bool take(char c) {
        if (peek() != c) return false;
        ++at;
        return true;
    }
    bool name() { // letters, or anything in angle brackets
        size_t start = at;
        if (take('<')) {
            while (more() && peek() != '>')
                ++at;
            // The count includes both brackets, so at least one character must stand between them.
            return take('>') && at - start > 2;
        }
        while (more() && std::isalpha(static_cast<unsigned char>(peek())))
            ++at;
        return at - start >= 3;
    }
    // Digits up to `limit`; absent without a digit or past the limit, so nothing overflows.
    std::optional<long> number(long limit) {
        size_t start = at;
        long value = 0;
        while (more() && std::isdigit(static_cast<unsigned char>(peek()))) {
            value = value * 10 + (text[at++] - '0');
            if (value > limit) return std::nullopt;
        }
        return at > start ? std::optional<long>(value) : std::nullopt;
    }
    // [+-]hh[:mm[:ss]] in seconds; hours up to 167 as RFC 8536 allows for rule times.
    std::optional<long> time(long maximumHours = 167) {
        // The comma expression consumes an optional plus and yields 1. The sign covers the whole
        // time: "-1:30" is -5400 seconds, not -3600 + 1800.
        long sign = take('-') ? -1 : (take('+'), 1);
        auto hours = number(maximumHours);
        if (!hours) return std::nullopt;
        long seconds = *hours * 3600;
        if (take(':')) {
            auto minutes = number(59);
            if (!minutes) return std::nullopt;
            seconds += *minutes * 60;
            if (take(':')) {
                auto secs = number(59);
                if (!secs) return std::nullopt;
                seconds += *secs;
            }
        }
        return sign * seconds;
    }
};

} // namespace

// The days on which daylight saving starts and ends, in one of the three POSIX forms.
struct TimeZone::Rule {
    struct When {
        char kind = 'M'; // 'M' month.week.day, 'J' Julian day 1-365 without Feb 29, 'n' day 0-365
        // Kind 'M' uses month, week and weekday (0 is Sunday); the other two kinds use only day.
        int month = 0, week = 0, weekday = 0, day = 0;
        long time = 7200; // seconds after local midnight, in the time in force before the change
        date::sys_days on(int year) const {
            using namespace date;
            if (kind == 'J') {
                sys_days start = sys_days(date::year(year) / January / 1) + days(day - 1);
                bool leap = date::year(year).is_leap();
                // Day 60 is 1 March in every year, so in a leap year it and later days move one
                // further to pass 29 February.
                return leap && day >= 60 ? start + days(1) : start;
            }
            if (kind == 'n') return sys_days(date::year(year) / January / 1) + days(day);
            auto firstWeekday = weekday_indexed(date::weekday(unsigned(weekday)), 1);
            sys_days result = sys_days(date::year(year) / unsigned(month) / firstWeekday);
            // Week 5 can overshoot into the next month. For the last Sunday of October 2024, the
            // first is the 6th, 28 days on is 3 November, and one step back gives the 27th.
            result += days(7 * (week - 1));
            // Week 5 means the last such weekday of the month.
            while (year_month_day(result).month() != date::month(unsigned(month)))
                result -= days(7);
            return result;
        }
    };
    // The footer counts offsets west of UTC as positive, so parse negates them before storing them
    // here.
    long standard = 0, daylight = 0; // offsets east of UTC in seconds
    When start, end;

    std::int64_t offset(std::int64_t utc) const {
        // The calendar's years end at ±32767; the rule's years stay well inside them.
        constexpr std::int64_t span = 10000LL * 366 * 86400;
        utc = std::clamp(utc, -span, span);
        int year = int(date::year_month_day(
                           date::floor<date::days>(date::sys_seconds(std::chrono::seconds(utc))))
                           .year());
        // Look at the change instants of this year and its neighbours.
        std::int64_t result = standard;
        // The neighbouring years are needed because daylight time may span New Year: in January
        // the latest change then belongs to the year before. They also cover instants whose local
        // year differs from the UTC year.
        std::array<std::pair<std::int64_t, long>, 6> changes;
        size_t n = 0;
        for (int y = year - 1; y <= year + 1; ++y) {
            // The rule's time is on the local clock before the change, so that offset is
            // subtracted. 02:00 at a standard offset of -18000 gives 7200 + 18000 = 25200, or
            // 07:00 UTC.
            auto instant = [&](const When& when, long before) {
                return std::int64_t(date::sys_seconds(when.on(y)).time_since_epoch().count()) +
                       when.time - before;
            };
            changes[n++] = {instant(start, standard), daylight};
            changes[n++] = {instant(end, daylight), standard};
        }
        // Start may come before or after end within a year, hence the sort. At equal instants the
        // larger offset sorts last and wins: with "EST5EDT,0/0,J365/25" each end coincides with
        // the next start, and daylight time stays in force all year.
        std::sort(changes.begin(), changes.end());
        for (auto& [at, value] : changes)
            if (at <= utc) result = value;
        return result;
    }
};

std::shared_ptr<const TimeZone> TimeZone::parse(std::string_view bytes) {
    // Every count and size is checked against the bytes before use: a damaged or hostile
    // file is an unknown zone, never a crash.
    constexpr size_t headerSize = 44;
    // The fields follow the header's order, which the braced return in counts relies on. They are
    // 64 bits wide so that the sums in blockSize cannot wrap.
    struct Counts {
        std::uint64_t isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt;
        std::uint64_t blockSize(std::uint64_t timeSize) const { // at most 12 * 2^32 * 6
            return timecnt * timeSize + timecnt + typecnt * 6 + charcnt + leapcnt * (timeSize + 4) +
                   isstdcnt + isutcnt;
        }
    };
    auto counts = [&](size_t header) {
        auto count = [&](size_t i) {
            // The six counts fill bytes 20 to 43 of the 44-byte header, which is why the header's
            // length must be checked before counts is called.
            return std::uint64_t(std::uint32_t(bigEndian(bytes, header + 20 + 4 * i, 4)));
        };
        return Counts{count(0), count(1), count(2), count(3), count(4), count(5)};
    };
    if (bytes.size() < headerSize || bytes.substr(0, 4) != "TZif") return nullptr;
    std::uint64_t header = 0, timeSize = 4;
    Counts c = counts(0);
    if (bytes[4] >= '2') { // skip the 32-bit block for the 64-bit one
        header = headerSize + c.blockSize(4);
        // The first test must precede the subtraction, which would wrap around if header lay past
        // the end.
        if (header > bytes.size() || bytes.size() - header < headerSize ||
            bytes.substr(size_t(header), 4) != "TZif")
            return nullptr;
        c = counts(size_t(header));
        timeSize = 8;
    }
    std::uint64_t data = header + headerSize;
    // One octet indexes the types, so there are 1 to 256 of them.
    if (c.typecnt < 1 || c.typecnt > 256 || bytes.size() - data < c.blockSize(timeSize))
        return nullptr;
    auto zone = std::make_shared<TimeZone>();
    size_t timecnt = size_t(c.timecnt);
    // The block holds the instants, then one type index per instant, then the types of 6 bytes
    // each, of which only the leading 4-byte offset is used.
    size_t types = size_t(data) + timecnt * size_t(timeSize) + timecnt;
    // Offsets beyond a day are no real place's, and would push local arithmetic astray.
    constexpr std::int32_t largestOffset = 26 * 3600;
    std::vector<std::int32_t> typeOffsets(size_t(c.typecnt));
    for (size_t type = 0; type < typeOffsets.size(); ++type) {
        std::int64_t offset = bigEndian(bytes, types + 6 * type, 4);
        if (offset < -largestOffset || offset > largestOffset) return nullptr;
        typeOffsets[type] = std::int32_t(offset);
    }
    // Type 0 applies before the first transition, or throughout when there are neither transitions
    // nor a rule.
    zone->initialOffset_ = typeOffsets[0];
    zone->transitions_.reserve(timecnt);
    zone->offsets_.reserve(timecnt);
    for (size_t i = 0; i < timecnt; ++i) {
        size_t type = std::uint8_t(bytes[size_t(data) + timecnt * size_t(timeSize) + i]);
        if (type >= typeOffsets.size()) return nullptr;
        std::int64_t at = bigEndian(bytes, size_t(data) + i * size_t(timeSize), size_t(timeSize));
        // Equal instants are allowed; the search in offset then settles on the last of them.
        if (!zone->transitions_.empty() && at < zone->transitions_.back())
            return nullptr; // the lookup needs ascending instants
        zone->transitions_.push_back(at);
        zone->offsets_.push_back(typeOffsets[type]);
    }
    if (timeSize == 8) {
        size_t footer = size_t(data + c.blockSize(8));
        if (footer < bytes.size() && bytes[footer] == '\n') {
            size_t end = bytes.find('\n', footer + 1);
            // Without a closing line break the text is taken as empty, so no name is found and no
            // rule is set.
            std::string_view tz =
                bytes.substr(footer + 1, end == std::string_view::npos ? 0 : end - footer - 1);
            Reader reader{tz};
            auto standardWest = reader.name() ? reader.time(24) : std::nullopt;
            // A footer with no second name describes a fixed offset. No rule is made, and the
            // table's last offset stays in force.
            if (standardWest && reader.more() && reader.name()) {
                Rule rule;
                rule.standard = -*standardWest;
                // Daylight time is one hour ahead unless the footer gives its own offset:
                // "EST5EDT" yields -18000 and -14400.
                rule.daylight = rule.standard + 3600;
                if (reader.peek() != ',')
                    if (auto west = reader.time(24)) rule.daylight = -*west;
                auto when = [&](Rule::When& w) {
                    if (!reader.take(',')) return false;
                    if (reader.take('M')) {
                        auto m = reader.number(12);
                        if (!m || !reader.take('.')) return false;
                        auto wk = reader.number(5);
                        if (!wk || !reader.take('.')) return false;
                        auto d = reader.number(6);
                        if (!d) return false;
                        // The 7200 stands for 02:00, kept unless a "/time" follows.
                        w = {'M', int(*m), int(*wk), int(*d), 0, 7200};
                    } else {
                        char kind = reader.take('J') ? 'J' : 'n';
                        auto d = reader.number(365);
                        if (!d || (kind == 'J' && *d < 1)) return false;
                        w = {kind, 0, 0, 0, int(*d), 7200};
                    }
                    if (reader.take('/')) {
                        auto t = reader.time();
                        if (!t) return false;
                        w.time = *t;
                    }
                    // number checks only the upper limits, so a month or week of 0 is caught here.
                    // The stepping loop in When::on depends on it, since it ends only when the
                    // month matches.
                    return w.kind != 'M' || (w.month >= 1 && w.month <= 12 && w.week >= 1 &&
                                             w.week <= 5 && w.weekday >= 0 && w.weekday <= 6);
                };
                if (when(rule.start) && when(rule.end)) zone->rule_ = std::make_shared<Rule>(rule);
            }
        }
    }
    return zone;
}

std::shared_ptr<const TimeZone> TimeZone::load(std::string_view identifier) {
    // Identifiers name files below the database, never elsewhere.
    if (identifier.empty() || identifier.front() == '/' ||
        identifier.find("..") != std::string_view::npos)
        return nullptr;
    static std::mutex mutex;
    static std::map<std::string, std::shared_ptr<const TimeZone>, std::less<>> loaded;
    // Held while reading and parsing too, so simultaneous requests for one zone load it once,
    // while requests for other zones wait.
    std::lock_guard lock(mutex);
    if (auto found = loaded.find(identifier); found != loaded.end()) return found->second;
    const char* directory = std::getenv("TZDIR");
    std::string path = std::string(directory && *directory ? directory : "/usr/share/zoneinfo") +
                       "/" + std::string(identifier);
    auto bytes = readFile(path);
    auto zone = bytes ? parse(*bytes) : nullptr;
    // Failures are not remembered, so an unknown name is looked for on disk again at each call.
    if (zone) loaded.emplace(std::string(identifier), zone);
    return zone;
}

std::shared_ptr<const TimeZone> TimeZone::utc() {
    static const auto zone = std::make_shared<const TimeZone>();
    return zone;
}

std::int64_t TimeZone::offset(std::int64_t utc) const {
    if (transitions_.empty() || utc < transitions_.front())
        return transitions_.empty() && rule_ ? rule_->offset(utc) : initialOffset_;
    // The rule takes over at the last transition itself, in place of the offset stored with it.
    if (utc >= transitions_.back() && rule_) return rule_->offset(utc);
    // Finds the first transition strictly after utc, so one exactly at utc already counts. With
    // transitions at 100 and 200, utc 100 gives index 1 and thus offsets_[0]. The early return for
    // instants before the first transition keeps the index from falling below zero.
    auto after = std::upper_bound(transitions_.begin(), transitions_.end(), utc);
    return offsets_[size_t(after - transitions_.begin()) - 1];
}

} // namespace zelvane
