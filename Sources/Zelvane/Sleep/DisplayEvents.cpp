#include "DisplayEvents.hpp"

#include "Files.hpp"
#include "Log.hpp"
#include "SleepLog.hpp"

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace zelvane {

namespace {

// Calls `line` with the instant and kind of every event line of the text, in file order.
template <class Function> void eachEvent(std::string_view text, Function line) {
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view current = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        bool off = current.find(SleepLog::displayOffPhrase) != std::string_view::npos;
        if (!off && current.find(SleepLog::displayOnPhrase) == std::string_view::npos) continue;
        if (auto at = SleepLog::parseTimestamp(current)) line(current, *at, !off);
    }
}

} // namespace

DisplayEventLog::DisplayEventLog(std::filesystem::path path) : path_(std::move(path)) {
    load();
}

DisplayEventLog::~DisplayEventLog() {
    if (fd_ >= 0) ::close(fd_);
}

void DisplayEventLog::load() {
    // A larger record is trimmed at the next event, from the same end.
    auto text = readLastLines(path_, largestSize);
    if (!text) return;
    eachEvent(*text, [this](std::string_view, Instant at, bool on) {
        if (!oldest_ || at < *oldest_) oldest_ = at;
        last_ = on;
        lastOfKind_[on] = at;
    });
    endsInLineBreak_ = text->empty() || text->back() == '\n';
}

bool DisplayEventLog::open() {
    std::error_code ignored;
    std::filesystem::create_directories(path_.parent_path(), ignored);
    // Appending: every write lands at the end, whatever else has the file open.
    fd_ = openForAppend(path_);
    if (fd_ >= 0) {
        Log::settled(path_.string());
        return true;
    }
    std::error_code error(errno, std::generic_category());
    bool regular = std::filesystem::is_regular_file(path_, ignored) || !somethingAt(path_);
    Log::say("display events not recorded: " + path_.string() +
                 (regular ? ": " + error.message() : " is not a regular file"),
             path_.string());
    return false;
}

void DisplayEventLog::trim(Instant now) {
    // The newest half at most: what a flood of events left is not read whole.
    auto text = readLastLines(path_, largestSize / 2);
    if (!text) return;
    std::string kept;
    std::optional<Instant> oldest;
    eachEvent(*text, [&](std::string_view line, Instant at, bool) {
        if (at < now - keptFor) return;
        kept.append(line).push_back('\n');
        if (!oldest || at < *oldest) oldest = at;
    });
    // The one rewrite, in one step: a crash leaves either the old file or the new one.
    if (!writeFileAtomically(path_, kept)) return;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1; // the next append opens the new file
    oldest_ = oldest;
    endsInLineBreak_ = true;
}

double DisplayEventLog::waitBefore(bool on, Instant at) const {
    const auto& last = lastOfKind_[on];
    if (!last || at < *last) return 0; // none yet, or the clock was set back
    return std::max(0.0, spacing - secondsBetween(*last, at));
}

bool DisplayEventLog::record(bool on, Instant at, const Calendar& calendar) {
    if (last_ == on || waitBefore(on, at) > 0) return false;
    if (oldest_ && *oldest_ < at - keptFor - trimSlack) trim(at);
    if (fd_ < 0 && !open()) return false;
    std::string line = SleepLog::eventLine(at, on, calendar);
    if (!endsInLineBreak_) line.insert(0, 1, '\n'); // never glue onto a torn line
    std::string_view rest = line;
    while (!rest.empty()) { // one write; a short one is finished, not repeated
        ssize_t written = ::write(fd_, rest.data(), rest.size());
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) return false;
        rest.remove_prefix(size_t(written));
    }
    // On disk before the machine goes to sleep: a sleep that ends in a power loss keeps it.
    ::fdatasync(fd_);
    last_ = on;
    lastOfKind_[on] = at;
    if (!oldest_) oldest_ = at;
    endsInLineBreak_ = true;
    if (struct stat status; ::fstat(fd_, &status) == 0 && std::size_t(status.st_size) > largestSize)
        trim(at);
    return true;
}

DisplayEventRecorder::DisplayEventRecorder(RunLoop& runLoop, std::filesystem::path file,
                                           std::function<Calendar()> calendar)
    : runLoop_(runLoop), calendar_(std::move(calendar)), log_(std::move(file)) {}

DisplayEventRecorder::~DisplayEventRecorder() {
    for (DisplayActivity* source : sources_)
        source->observe(nullptr);
}

void DisplayEventRecorder::listen(DisplayActivity& activity) {
    sources_.push_back(&activity);
    activity.observe([this](DisplaySource source, bool on) { report(source, on); });
}

void DisplayEventRecorder::poll(std::function<std::optional<bool>()> displayPowerOn) {
    displayPowerOn_ = std::move(displayPowerOn);
    pollTimer_ = runLoop_.repeat(pollInterval, 5.0, [this] { pollNow(); });
}

void DisplayEventRecorder::pollNow() {
    if (heldOff_ || !displayPowerOn_) return; // another source speaks for the display
    if (auto on = displayPowerOn_()) report(DisplaySource::displayPower, *on);
}

void DisplayEventRecorder::report(DisplaySource source, bool on) {
    if (source != DisplaySource::displayPower) heldOff_ = !on;
    write(on);
}

void DisplayEventRecorder::write(bool on) {
    waitingWrite_.reset(); // the display went back, or this event takes its place
    Instant now = runLoop_.now();
    double wait = log_.waitBefore(on, now);
    if (wait > 0 && log_.last() != on) {
        waitingWrite_ = runLoop_.after(wait, [this, on] { write(on); });
        return;
    }
    log_.record(on, now, calendar_());
}

} // namespace zelvane
