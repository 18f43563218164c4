#include "SleepLog.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <unordered_map>

namespace zelvane {

namespace {

constexpr std::string_view commonPhrase = "Display is turned o";
constexpr std::string_view offPhrase = "Display is turned off";
constexpr std::string_view onPhrase = "Display is turned on";
constexpr size_t timestampLength = 25;

bool isLineBreak(char c) {
    return c == '\n' || c == '\r';
}

// Reads `count` digits at `at`; false when any is not a digit.
bool digits(std::string_view text, size_t at, size_t count, int& value) {
    value = 0;
    for (size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

bool contains(std::string_view line, std::string_view phrase) {
    return ::memmem(line.data(), line.size(), phrase.data(), phrase.size()) != nullptr;
}

} // namespace

std::optional<Instant> SleepLog::parseTimestamp(std::string_view text) {
    if (text.size() < timestampLength) return std::nullopt;
    int year, month, day, hour, minute, second, offsetHours, offsetMinutes;
    if (!digits(text, 0, 4, year) || text[4] != '-' || !digits(text, 5, 2, month) ||
        text[7] != '-' || !digits(text, 8, 2, day) || text[10] != ' ' ||
        !digits(text, 11, 2, hour) || text[13] != ':' || !digits(text, 14, 2, minute) ||
        text[16] != ':' || !digits(text, 17, 2, second) || text[19] != ' ' ||
        (text[20] != '+' && text[20] != '-') || !digits(text, 21, 2, offsetHours) ||
        !digits(text, 23, 2, offsetMinutes))
        return std::nullopt;
    date::year_month_day ymd{date::year(year), date::month(unsigned(month)),
                             date::day(unsigned(day))};
    if (!ymd.ok() || hour > 23 || minute > 59 || second > 59 || offsetMinutes > 59)
        return std::nullopt;
    long offset = (offsetHours * 3600L + offsetMinutes * 60L) * (text[20] == '-' ? -1 : 1);
    long days = date::sys_days(ymd).time_since_epoch().count();
    return instantFromSeconds(
        double(days * 86400L + hour * 3600L + minute * 60L + second - offset));
}

std::string SleepLog::formatTimestamp(Instant at, const Calendar& calendar) {
    double whole = std::floor(secondsSince1970(at));
    WallClock clock = calendar.wallClock(instantFromSeconds(whole));
    date::year_month_day ymd{date::year(clock.year), date::month(clock.month),
                             date::day(clock.day)};
    long local = date::sys_days(ymd).time_since_epoch().count() * 86400L + clock.hour * 3600L +
                 clock.minute * 60L + clock.second;
    long offset = local - long(whole); // seconds east of UTC
    long magnitude = offset < 0 ? -offset : offset;
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u %02d:%02d:%02d %c%02ld%02ld", clock.year,
                  clock.month, clock.day, clock.hour, clock.minute, clock.second,
                  offset < 0 ? '-' : '+', magnitude / 3600, magnitude % 3600 / 60);
    return text;
}

std::string SleepLog::eventLine(Instant at, bool on, const Calendar& calendar) {
    return formatTimestamp(at, calendar) + " " +
           std::string(on ? displayOnPhrase : displayOffPhrase) + "\n";
}

namespace {

// Power-log lines are about a hundred bytes; a longer one keeps only its timestamp and the
// bytes a phrase split by the next piece could start in.
constexpr size_t longestKeptLine = 4096;

size_t firstLineBreak(std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i)
        if (isLineBreak(text[i])) return i;
    return std::string_view::npos;
}

size_t lastLineBreak(std::string_view text) {
    for (size_t i = text.size(); i-- > 0;)
        if (isLineBreak(text[i])) return i;
    return std::string_view::npos;
}

} // namespace

void SleepLog::EventReader::read(std::string_view piece) {
    size_t first = firstLineBreak(piece);
    if (first == std::string_view::npos) {
        partial_.append(piece);
        if (partial_.size() > longestKeptLine) {
            // Remember what the dropped middle said, keep the timestamp and the tail.
            partialOff_ = partialOff_ || contains(partial_, offPhrase);
            partialOn_ = partialOn_ || contains(partial_, onPhrase);
            std::string kept = partial_.substr(0, timestampLength);
            kept += '\0'; // no phrase runs across the cut
            kept += partial_.substr(partial_.size() - (offPhrase.size() - 1));
            partial_ = std::move(kept);
        }
        return;
    }
    endPartialLine(piece.substr(0, first));
    size_t last = lastLineBreak(piece);
    scan(piece.substr(first + 1, last - first));
    read(piece.substr(last + 1)); // holds no line break: it becomes the partial line
}

// One line: an event when it holds a phrase (the off phrase tested first) and starts with a
// timestamp. Nothing of its text is kept but the instant, and phrases and timestamps are
// ASCII: a line with invalid UTF-8 reads the same repaired or not, so none is repaired.
void SleepLog::EventReader::consider(std::string_view line, bool seenOff, bool seenOn) {
    bool off = seenOff || contains(line, offPhrase);
    bool on = !off && (seenOn || contains(line, onPhrase));
    if (!off && !on) return;
    auto date = SleepLog::parseTimestamp(line);
    if (!date) return;
    if (events_.size() == mostEventsHeld) compact();
    events_.push_back({*date, !off});
}

// In date order, a display-on after another is never a return (the first of the run is) and
// an event that repeats the one before it is none: the nights are the same without them.
void SleepLog::EventReader::compact() {
    std::stable_sort(events_.begin(), events_.end(),
                     [](const DisplayEvent& a, const DisplayEvent& b) { return a.date < b.date; });
    auto kept = events_.begin();
    for (auto event = events_.begin(); event != events_.end(); ++event) {
        if (kept != events_.begin() && (kept - 1)->on == event->on &&
            (event->on || (kept - 1)->date == event->date))
            continue;
        *kept++ = *event;
    }
    events_.erase(kept, events_.end());
    if (events_.size() > mostEventsHeld / 2)
        events_.erase(events_.begin(), events_.end() - long(mostEventsHeld / 2));
}

void SleepLog::EventReader::finish() {
    if (!partial_.empty() || partialOff_ || partialOn_) endPartialLine({});
}

void SleepLog::EventReader::readLine(std::string_view line) {
    consider(line);
}

void SleepLog::EventReader::endPartialLine(std::string_view rest) {
    if (partial_.empty() && !partialOff_ && !partialOn_) {
        consider(rest);
        return;
    }
    partial_.append(rest);
    consider(partial_, partialOff_, partialOn_);
    partial_.clear();
    if (partial_.capacity() > 2 * longestKeptLine) partial_.shrink_to_fit();
    partialOff_ = partialOn_ = false;
}

// Whole lines only: the phrases' common prefix is searched for, and only the lines holding
// it are looked at.
void SleepLog::EventReader::scan(std::string_view text) {
    size_t lineStart = 0; // start of the line that contains the next search position
    size_t position = 0;
    while (position < text.size()) {
        const void* found = ::memmem(text.data() + position, text.size() - position,
                                     commonPhrase.data(), commonPhrase.size());
        if (!found) break;
        size_t hit = size_t(static_cast<const char*>(found) - text.data());
        // Walk back to the start of the line holding the hit (never before the last line end).
        size_t start = hit;
        while (start > lineStart && !isLineBreak(text[start - 1]))
            --start;
        size_t end = hit;
        while (end < text.size() && !isLineBreak(text[end]))
            ++end;
        consider(text.substr(start, end - start));
        position = lineStart = end;
    }
}

std::vector<SleepNight> SleepLog::parse(std::string_view text, const Calendar& calendar) {
    EventReader reader;
    reader.read(text);
    reader.finish();
    return nights(reader.takeEvents(), calendar);
}

std::vector<SleepNight> SleepLog::nights(std::vector<DisplayEvent> events,
                                         const Calendar& calendar) {
    std::stable_sort(events.begin(), events.end(),
                     [](const DisplayEvent& a, const DisplayEvent& b) { return a.date < b.date; });

    // The wake-up after every event, in one pass from the end: for a display-on, the real
    // return that its run of events leads to; for a display-off, that of the next display-on.
    // The same answers as wakeUp, without walking the list again for every display-off.
    const size_t n = events.size();
    std::vector<std::optional<Instant>> wakes(n);
    size_t nextOn = n, nextOff = n, onAfterNextOff = n;
    for (size_t i = n; i-- > 0;) {
        if (events[i].on) {
            if (nextOff == n || secondsBetween(events[i].date, events[nextOff].date) >= briefCheck)
                wakes[i] = events[i].date;
            else if (onAfterNextOff != n) // a glance at the screen: the search goes on after it
                wakes[i] = wakes[onAfterNextOff];
            nextOn = i;
        } else {
            if (nextOn != n) wakes[i] = wakes[nextOn];
            nextOff = i;
            onAfterNextOff = nextOn;
        }
    }

    std::unordered_map<std::string, SleepNight> nights;
    for (size_t i = 0; i < n; ++i) {
        const DisplayEvent& event = events[i];
        if (event.on) continue;
        int hour = calendar.hour(event.date);
        if (hour >= 6 && hour <= 19) continue;
        // The wake-up before the key: the same nights, since only a qualifying display-off
        // takes its key, and no key is made for the many that cannot qualify.
        const auto& awake = wakes[i];
        if (!awake || secondsBetween(event.date, *awake) < minimumGap) continue;
        std::string key = nightKey(event.date, calendar);
        if (nights.count(key)) continue; // the earliest qualifying display-off wins
        nights.emplace(key, SleepNight{key, event.date, *awake});
    }
    std::vector<SleepNight> result;
    result.reserve(nights.size());
    for (auto& [key, night] : nights)
        result.push_back(std::move(night));
    std::sort(result.begin(), result.end(),
              [](const SleepNight& a, const SleepNight& b) { return a.night < b.night; });
    return result;
}

std::optional<Instant> SleepLog::wakeUp(size_t after, const std::vector<DisplayEvent>& events) {
    size_t j = after + 1;
    for (;;) {
        while (j < events.size() && !events[j].on)
            ++j;
        if (j >= events.size()) return std::nullopt;
        size_t k = j + 1;
        while (k < events.size() && events[k].on)
            ++k;
        if (k >= events.size()) return events[j].date;
        if (secondsBetween(events[j].date, events[k].date) < briefCheck) {
            j = k + 1; // a glance at the screen in the night, not the return
            continue;
        }
        return events[j].date;
    }
}

std::string SleepLog::nightKey(Instant at, const Calendar& calendar) {
    date::local_days day = calendar.day(at);
    if (calendar.hour(at) <= 11) day -= date::days(1);
    date::year_month_day ymd(day);
    char key[16];
    std::snprintf(key, sizeof key, "%04d-%02u-%02u", int(ymd.year()), unsigned(ymd.month()),
                  unsigned(ymd.day()));
    return key;
}

std::vector<SleepNight> SleepLog::merge(const std::vector<SleepNight>& stored,
                                        const std::vector<SleepNight>& fresh) {
    constexpr size_t mostNightsKept = 60;
    std::map<std::string, SleepNight> byKey;
    for (const auto* list : {&stored, &fresh})
        for (const SleepNight& night : *list)
            byKey.insert_or_assign(night.night, night);
    std::vector<SleepNight> merged;
    merged.reserve(byKey.size());
    for (auto& [key, night] : byKey)
        merged.push_back(std::move(night));
    if (merged.size() > mostNightsKept) merged.erase(merged.begin(), merged.end() - mostNightsKept);
    return merged;
}

std::optional<SleepLog::LearnedBedtime>
SleepLog::typicalBedtime(const std::vector<SleepNight>& nights, Instant now,
                         const Calendar& calendar) {
    constexpr double window = 1814400; // 21 days
    std::vector<Instant> recent;
    for (const SleepNight& night : nights)
        if (night.asleep >= now - window && night.asleep <= now) recent.push_back(night.asleep);
    std::stable_sort(recent.begin(), recent.end());
    size_t taken = std::min(recent.size(), size_t(maximumNights));
    if (taken < size_t(minimumNights)) return std::nullopt;

    std::vector<int> axis;
    axis.reserve(taken);
    for (auto it = recent.end() - long(taken); it != recent.end(); ++it) {
        WallClock clock = calendar.wallClock(*it);
        axis.push_back(Curve::nightAxis(clock.hour * 60 + clock.minute));
    }
    std::sort(axis.begin(), axis.end());
    size_t middle = axis.size() / 2;
    double median = axis.size() % 2 ? axis[middle] : (axis[middle - 1] + axis[middle]) / 2.0;
    int rounded = int(std::round(median / 15)) * 15; // halves away from zero
    return LearnedBedtime{Curve::clockMinutes(rounded), int(taken)};
}

std::optional<Instant> SleepLog::wake(const NightPlan& plan,
                                      const std::vector<SleepNight>& nights) {
    for (auto it = nights.rbegin(); it != nights.rend(); ++it)
        if (it->awake >= plan.morningWindowStart && it->awake < plan.morningWindowEnd)
            return it->awake;
    return std::nullopt;
}

} // namespace zelvane
