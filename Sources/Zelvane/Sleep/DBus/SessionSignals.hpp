#pragma once

#include "Calendar.hpp"
#include "DBus.hpp"
#include "DisplayActivity.hpp"
#include "EventLoop.hpp"
#include "SystemEvents.hpp"

#include <ctime>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace zelvane {

// The session's signals, subscribed once and handed to both of their listeners: the engine
// (as system events) and the display-event record (as display activity). From the buses:
// logind's PrepareForSleep (the machine sleeping and waking), the session screensaver's
// ActiveChanged (freedesktop's and GNOME's), the lock of our own logind session (its Lock and
// Unlock signals and its LockedHint) and timedate1's zone, each only from the owner of its
// name. Besides them, for the engine: clock changes from a timerfd, the day change from a
// timer at the next local midnight and zone changes from /etc/localtime (inotify). A bus that
// is absent leaves its sources silent.
class SessionSignals : public SystemEvents, public DisplayActivity {
  public:
    // `clockWatchAt` (seconds since 1970) is when the clock-change timer would expire: so far
    // ahead that only a change of the clock ends it, unless the clock runs at a faked speed.
    SessionSignals(EventLoop& loop, DBus::Connection& system, DBus::Connection& session,
                   std::function<Calendar()> calendar = Calendar::current,
                   std::time_t clockWatchAt = std::numeric_limits<std::time_t>::max() / 2);
    ~SessionSignals() override;
    SessionSignals(const SessionSignals&) = delete;
    SessionSignals& operator=(const SessionSignals&) = delete;

    void observe(Handlers handlers) override;
    void observe(std::function<void(DisplaySource source, bool on)> changed) override;
    // How often the clock-change timer was armed (for tests).
    int clockWatchArmings() const { return clockWatchArmings_; }

  private:
    void subscribe();
    void sleeping(bool asleep);
    void screenSaver(bool active);
    void report(DisplaySource source, bool on);
    void watchSession(const std::string& path);
    void armClockWatch();
    void clockWatchFired();
    void armMidnight();
    void watchZoneFiles();
    void zoneMayHaveChanged();

    EventLoop& loop_;
    DBus::Connection &system_, &session_;
    std::function<Calendar()> calendar_;
    Handlers handlers_;
    std::function<void(DisplaySource, bool)> activity_;
    bool subscribed_ = false, watchingSession_ = false;
    std::vector<Handle> subscriptions_;
    Handle sessionLookup_;
    int clockFd_ = -1;
    std::time_t clockWatchAt_;
    int clockWatchArmings_ = 0;
    double clockBackoff_ = 0; // seconds; after expiries without a change, each waits longer
    Handle clockWatch_, clockRearm_, midnight_;
    int zoneFd_ = -1; // inotify on /etc and /etc/localtime
    Handle zoneWatch_;
    std::string zone_;
};

} // namespace zelvane
