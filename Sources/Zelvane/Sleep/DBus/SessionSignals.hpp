#pragma once

#include "Bus.hpp"
#include "Calendar.hpp"
#include "DisplayActivity.hpp"
#include "SystemEvents.hpp"

#include <QDBusConnection>
#include <ctime>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

class QFileSystemWatcher;
class QSocketNotifier;
class QTimer;

namespace zelvane {

// The session's signals, subscribed once and handed to both of their listeners: the engine
// (as system events) and the display-event record (as display activity). From the buses:
// logind's PrepareForSleep (the machine sleeping and waking), the session screensaver's
// ActiveChanged (freedesktop's and GNOME's), the lock of our own logind session (its Lock and
// Unlock signals and its LockedHint) and timedate1's zone. Besides them, for the engine: clock
// changes from a timerfd, the day change from a timer at the next local midnight and zone
// changes from /etc/localtime. A bus that is absent leaves its sources silent.
class SessionSignals : public SystemEvents, public DisplayActivity {
  public:
    // `clockWatchAt` (seconds since 1970) is when the clock-change timer would expire: so far
    // ahead that only a change of the clock ends it, unless the clock runs at a faked speed.
    SessionSignals(QDBusConnection system, QDBusConnection session,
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
    void watchSession(const QString& path);
    void armClockWatch();
    void armMidnight();
    void zoneMayHaveChanged();

    QDBusConnection system_, session_;
    std::function<Calendar()> calendar_;
    Handlers handlers_;
    std::function<void(DisplaySource, bool)> activity_;
    bool subscribed_ = false, watchingSession_ = false;
    std::vector<std::unique_ptr<Bus::SignalRelay>> relays_;
    QObject replies_; // the context of the pending session look-up
    int clockFd_ = -1;
    std::time_t clockWatchAt_;
    int clockWatchArmings_ = 0;
    int clockBackoffMs_ = 0; // after expiries without a change, each waits longer
    std::unique_ptr<QSocketNotifier> clockNotifier_;
    std::unique_ptr<QTimer> midnight_;
    std::unique_ptr<QFileSystemWatcher> zoneFiles_;
    std::string zone_;
};

} // namespace zelvane
