#pragma once

#include "Calendar.hpp"
#include "Curve.hpp"
#include "Instant.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvane {

// One night of sleep, keyed by the date of its evening ("%04d-%02d-%02d").
struct SleepNight {
    std::string night;
    Instant asleep;
    Instant awake;
    bool operator==(const SleepNight&) const = default;
};

// Nights from the power log's display events, and what the history teaches.
namespace SleepLog {

inline constexpr double minimumGap = 10800; // seconds from going to sleep to a real return
inline constexpr double briefCheck = 900;   // seconds: a return followed this soon by display-off
inline constexpr int minimumNights = 3;
inline constexpr int maximumNights = 14;

// The phrases of the two event lines, whatever their source.
inline constexpr std::string_view displayOffPhrase = "Display is turned off";
inline constexpr std::string_view displayOnPhrase = "Display is turned on";

struct DisplayEvent {
    Instant date;
    bool on;
    bool operator==(const DisplayEvent&) const = default;
};

struct LearnedBedtime {
    int minutes; // after local midnight, a multiple of 15
    int nights;  // how many nights it was computed from
    bool operator==(const LearnedBedtime&) const = default;
};

// Collects the display events of log text that arrives in pieces of any size, as from a
// pipe: only the lines holding a display phrase are looked at, a line split between pieces
// is joined, and memory stays bounded whatever the text's length (an overlong line keeps
// only its timestamp and what it was found to say, and the events held are at most
// `mostEventsHeld`).
class EventReader {
  public:
    // Far more than any real log holds (a few thousand in two months): 1 MiB. Once full, the
    // events are sorted and what cannot change a night goes (an event that repeats the one
    // before it, a display-on after another); if that is not enough, the oldest half, as the
    // history keeps the newest nights.
    static constexpr std::size_t mostEventsHeld = std::size_t(1) << 16;

    void read(std::string_view piece);
    // The text has ended: a last line without a line break still counts.
    void finish();
    // One whole line from a source that is already split into lines.
    void readLine(std::string_view line);

    const std::vector<DisplayEvent>& events() const { return events_; }
    std::vector<DisplayEvent> takeEvents() { return std::move(events_); }

  private:
    void scan(std::string_view completeLines);
    void endPartialLine(std::string_view rest);
    void consider(std::string_view line, bool seenOff = false, bool seenOn = false);
    void compact();

    std::string partial_; // the unfinished last line so far, at most a bounded prefix of it
    bool partialOff_ = false, partialOn_ = false; // phrases seen in the part no longer kept
    std::vector<DisplayEvent> events_;
};

// Nights from display events in any order, sorted by night key. Linear in the events after
// one sort.
std::vector<SleepNight> nights(std::vector<DisplayEvent> events, const Calendar& calendar);

// Nights found in the log text, sorted by night key.
std::vector<SleepNight> parse(std::string_view text, const Calendar& calendar);

// Parses "yyyy-MM-dd HH:mm:ss Z" exactly; the offset in the text decides the instant.
std::optional<Instant> parseTimestamp(std::string_view text);
// The same pattern for an instant (whole seconds, rounded down) in the calendar's local time,
// with the offset in force then.
std::string formatTimestamp(Instant at, const Calendar& calendar);
// One event line as the parser reads it, ending in a line break.
std::string eventLine(Instant at, bool on, const Calendar& calendar);

std::string nightKey(Instant at, const Calendar& calendar);
std::optional<Instant> wakeUp(size_t after, const std::vector<DisplayEvent>& events);

std::vector<SleepNight> merge(const std::vector<SleepNight>& stored,
                              const std::vector<SleepNight>& fresh);
std::optional<LearnedBedtime> typicalBedtime(const std::vector<SleepNight>& nights, Instant now,
                                             const Calendar& calendar);
std::optional<Instant> wake(const NightPlan& plan, const std::vector<SleepNight>& nights);

} // namespace SleepLog

} // namespace zelvane
