#include "SessionSignals.hpp"

#include <QDBusArgument>
#include <QDBusObjectPath>
#include <QFileSystemWatcher>
#include <QSocketNotifier>
#include <QTimer>
#include <QVariantMap>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <sys/timerfd.h>
#include <unistd.h>

namespace zelvane {

namespace {

const QString login1 = "org.freedesktop.login1";

} // namespace

SessionSignals::SessionSignals(QDBusConnection system, QDBusConnection session,
                               std::function<Calendar()> calendar, std::time_t clockWatchAt)
    : system_(std::move(system)), session_(std::move(session)), calendar_(std::move(calendar)),
      clockWatchAt_(clockWatchAt), zone_(calendar_().identifier()) {}

SessionSignals::~SessionSignals() {
    clockNotifier_.reset();
    if (clockFd_ >= 0) ::close(clockFd_);
}

void SessionSignals::observe(Handlers handlers) {
    handlers_ = std::move(handlers);
    subscribe();
    relays_.push_back(Bus::subscribe(system_, "org.freedesktop.timedate1",
                                     "/org/freedesktop/timedate1",
                                     "org.freedesktop.DBus.Properties", "PropertiesChanged",
                                     [this](const QDBusMessage&) { zoneMayHaveChanged(); }));
    zoneFiles_ = std::make_unique<QFileSystemWatcher>(QStringList{"/etc/localtime", "/etc"});
    QObject::connect(zoneFiles_.get(), &QFileSystemWatcher::fileChanged,
                     [this] { zoneMayHaveChanged(); });
    QObject::connect(zoneFiles_.get(), &QFileSystemWatcher::directoryChanged,
                     [this] { zoneMayHaveChanged(); });
    armClockWatch();
    armMidnight();
}

void SessionSignals::observe(std::function<void(DisplaySource, bool)> changed) {
    activity_ = std::move(changed);
    if (!activity_ || watchingSession_) return;
    watchingSession_ = true;
    subscribe();
    if (!system_.isConnected()) return;
    // Our session's object: by the session id the login gave us, else logind's "auto" (the
    // caller's session, or the user's graphical one for a program started outside it).
    const char* id = std::getenv("XDG_SESSION_ID");
    Bus::callAsync(system_,
                   Bus::method(login1, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                               "GetSession", {QString::fromUtf8(id && *id ? id : "auto")}),
                   &replies_, [this](const QDBusMessage& reply) {
                       if (reply.type() != QDBusMessage::ReplyMessage ||
                           reply.arguments().isEmpty())
                           return; // not in a logind session: no lock to follow
                       watchSession(reply.arguments().first().value<QDBusObjectPath>().path());
                   });
}

void SessionSignals::subscribe() {
    if (subscribed_) return;
    subscribed_ = true;
    // logind says true before the machine sleeps and false after it wakes.
    relays_.push_back(Bus::subscribe(
        system_, login1, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
        "PrepareForSleep", [this](const QDBusMessage& m) { sleeping(Bus::firstBool(m)); }));
    // From the owner of the screen saver's name only, followed as it changes hands: any other
    // client of the session bus could say the screens went off and on.
    auto screens = [this](const QDBusMessage& m) { screenSaver(Bus::firstBool(m)); };
    for (const char* name : {"org.freedesktop.ScreenSaver", "org.gnome.ScreenSaver"}) {
        QString path = "/" + QString(name).replace('.', '/');
        relays_.push_back(Bus::subscribe(session_, name, path, name, "ActiveChanged", screens));
    }
}

void SessionSignals::sleeping(bool asleep) {
    if (asleep && handlers_.willSleep) handlers_.willSleep();
    if (!asleep && handlers_.didWake) handlers_.didWake();
    report(DisplaySource::sleep, !asleep);
}

void SessionSignals::screenSaver(bool active) {
    if (active && handlers_.screensDidSleep) handlers_.screensDidSleep();
    if (!active && handlers_.screensDidWake) handlers_.screensDidWake();
    report(DisplaySource::screenSaver, !active);
}

void SessionSignals::report(DisplaySource source, bool on) {
    if (activity_) activity_(source, on);
}

void SessionSignals::watchSession(const QString& path) {
    if (path.isEmpty()) return;
    const char* session = "org.freedesktop.login1.Session";
    relays_.push_back(Bus::subscribe(system_, login1, path, session, "Lock",
                                     [this](auto&) { report(DisplaySource::lock, false); }));
    relays_.push_back(Bus::subscribe(system_, login1, path, session, "Unlock",
                                     [this](auto&) { report(DisplaySource::lock, true); }));
    // Lockers that lock on their own say so through the session's LockedHint.
    relays_.push_back(
        Bus::subscribe(system_, login1, path, "org.freedesktop.DBus.Properties",
                       "PropertiesChanged", [this, session](const QDBusMessage& m) {
                           if (m.arguments().size() < 2 || m.arguments()[0].toString() != session)
                               return;
                           QVariantMap changed = qdbus_cast<QVariantMap>(m.arguments()[1]);
                           if (auto hint = changed.find("LockedHint"); hint != changed.end())
                               report(DisplaySource::lock, !hint->toBool());
                       }));
}

void SessionSignals::armClockWatch() {
    // A timer far in the future that the kernel cancels whenever the wall clock is set.
    if (clockFd_ < 0) {
        clockFd_ = ::timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC);
        if (clockFd_ < 0) return;
        clockNotifier_ = std::make_unique<QSocketNotifier>(clockFd_, QSocketNotifier::Read);
        QObject::connect(clockNotifier_.get(), &QSocketNotifier::activated, clockNotifier_.get(),
                         [this] {
                             std::uint64_t expirations;
                             ssize_t n = ::read(clockFd_, &expirations, sizeof expirations);
                             bool changed = n < 0 && errno == ECANCELED;
                             if (n < 0 && !changed) return; // nothing after all: still armed
                             if (!changed) {
                                 // The far timer expired, as it does only under a clock running at
                                 // a faked speed: arming it again at once would spin, so each time
                                 // waits longer.
                                 clockBackoffMs_ = std::clamp(clockBackoffMs_ * 2, 500, 60'000);
                                 QTimer::singleShot(clockBackoffMs_, clockNotifier_.get(),
                                                    [this] { armClockWatch(); });
                                 return;
                             }
                             clockBackoffMs_ = 0;
                             armClockWatch();
                             armMidnight();
                             if (handlers_.clockChanged) handlers_.clockChanged();
                         });
    }
    ++clockWatchArmings_;
    itimerspec far{};
    far.it_value.tv_sec = clockWatchAt_;
    ::timerfd_settime(clockFd_, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &far, nullptr);
}

void SessionSignals::armMidnight() {
    Calendar calendar = calendar_();
    Instant now = systemNow();
    Instant next = calendar.startOfDay(calendar.day(now) + date::days(1));
    if (!midnight_) {
        midnight_ = std::make_unique<QTimer>();
        midnight_->setSingleShot(true);
        midnight_->setTimerType(Qt::PreciseTimer);
        QObject::connect(midnight_.get(), &QTimer::timeout, [this] {
            armMidnight();
            if (handlers_.dayChanged) handlers_.dayChanged();
        });
    }
    // Timers can fire a little early: aim a second past midnight.
    midnight_->start(int(std::min(secondsBetween(now, next) + 1, 86400.0 * 2) * 1000));
}

void SessionSignals::zoneMayHaveChanged() {
    std::string zone = Calendar::current().identifier();
    if (zone == zone_) return;
    zone_ = zone;
    armMidnight();
    if (handlers_.timeZoneChanged) handlers_.timeZoneChanged();
}

} // namespace zelvane
