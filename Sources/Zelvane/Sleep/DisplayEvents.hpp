#pragma once

#include "Calendar.hpp"
#include "DisplayActivity.hpp"
#include "Instant.hpp"
#include "RunLoop.hpp"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zelvane {

// The program's own record of the display going off and on, in the power log's line format so
// that the sleep-log parser reads it like any other source. Appended, never rewritten, except
// when it is trimmed to the last 60 days or to its newest half (then replaced in one step).
class DisplayEventLog {
  public:
    static constexpr const char* fileName = "display-events.log";
    static constexpr double keptFor = 60 * 86400.0; // seconds
    // How far past the 60 days the oldest event may lie before a trim, so that a full record
    // is rewritten about once a day rather than at every event (seconds).
    static constexpr double trimSlack = 86400.0;
    // Seconds from a line to the next of the same kind: a flood of signals costs at most a
    // line a minute of each kind.
    static constexpr double spacing = 60;
    // Past this size the record is trimmed to its newest half; it is read from its end, never
    // whole (bytes). Sixty days of a screen going off and on take some 30 KB.
    static constexpr std::size_t largestSize = std::size_t(1) << 20;

    explicit DisplayEventLog(std::filesystem::path path);
    ~DisplayEventLog();
    DisplayEventLog(const DisplayEventLog&) = delete;
    DisplayEventLog& operator=(const DisplayEventLog&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // Appends the event as one line, unless it repeats the kind of the last one or comes
    // sooner than `spacing` after the last line of its kind. False when nothing was written.
    bool record(bool on, Instant at, const Calendar& calendar);
    // Seconds from `at` until a line of this kind may be written (0: now).
    double waitBefore(bool on, Instant at) const;
    // The kind of the last event in the file.
    std::optional<bool> last() const { return last_; }

  private:
    void load();
    bool open();
    void trim(Instant now);

    std::filesystem::path path_;
    int fd_ = -1;
    std::optional<bool> last_;             // the kind of the last event in the file
    std::optional<Instant> lastOfKind_[2]; // the last display-off and display-on line
    std::optional<Instant> oldest_;        // the first event still in the file
    bool endsInLineBreak_ = true;          // false after a torn last line
};

// Takes display events from every source and writes them to the record. The display's polled
// power state is asked once a minute, and only while no other source holds the display off,
// so it fills in for sessions whose other sources stay silent. An event that comes too soon
// after the last line of its kind is written once the wait is over, unless the display went
// back meanwhile.
class DisplayEventRecorder {
  public:
    static constexpr double pollInterval = 60; // seconds

    DisplayEventRecorder(RunLoop& runLoop, std::filesystem::path file,
                         std::function<Calendar()> calendar = Calendar::current);
    ~DisplayEventRecorder();

    // The sources, which must outlive the recorder; it stops listening when it goes.
    void listen(DisplayActivity& activity);
    // The display's power state: true when on, absent when unknown.
    void poll(std::function<std::optional<bool>()> displayPowerOn);

    void report(DisplaySource source, bool on);
    const DisplayEventLog& log() const { return log_; }

  private:
    void pollNow();
    void write(bool on);

    RunLoop& runLoop_;
    std::function<Calendar()> calendar_;
    DisplayEventLog log_;
    bool heldOff_ = false; // the other sources' last word was display-off
    std::function<std::optional<bool>()> displayPowerOn_;
    Handle pollTimer_;
    Handle waitingWrite_;
    std::vector<DisplayActivity*> sources_;
};

} // namespace zelvane
