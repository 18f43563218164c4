#include "SessionSignals.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <sys/inotify.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace zelvane {

namespace {

const std::string login1 = "org.freedesktop.login1";

// The link /etc/localtime is replaced when the zone is set (a new file in /etc), its target
// rewritten when the zone's rules are updated.
constexpr std::uint32_t zoneFileChanges = IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM |
                                          IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF |
                                          IN_MOVE_SELF;

// The first argument of a signal as a boolean (false when it has none).
bool firstBool(DBus::Message& signal) {
    bool value = false;
    signal.read(value);
    return value;
}

} // namespace

SessionSignals::SessionSignals(EventLoop& loop, DBus::Connection& system, DBus::Connection& session,
                               std::function<Calendar()> calendar, std::time_t clockWatchAt)
    : loop_(loop), system_(system), session_(session), calendar_(std::move(calendar)),
      clockWatchAt_(clockWatchAt), zone_(calendar_().identifier()) {}

SessionSignals::~SessionSignals() {
    // The watches go before their descriptors are closed.
    clockWatch_.reset();
    zoneWatch_.reset();
    if (clockFd_ >= 0) ::close(clockFd_);
    if (zoneFd_ >= 0) ::close(zoneFd_);
}

void SessionSignals::observe(Handlers handlers) {
    handlers_ = std::move(handlers);
    subscribe();
    subscriptions_.push_back(
        system_.subscribeOwner({"org.freedesktop.timedate1", "/org/freedesktop/timedate1",
                                "org.freedesktop.DBus.Properties", "PropertiesChanged", ""},
                               [this](DBus::Message&) { zoneMayHaveChanged(); }));
    watchZoneFiles();
    armClockWatch();
    armMidnight();
}

void SessionSignals::observe(std::function<void(DisplaySource, bool)> changed) {
    activity_ = std::move(changed);
    if (!activity_ || watchingSession_) return;
    watchingSession_ = true;
    subscribe();
    if (!system_.connected()) return;
    // Our session's object: by the session id the login gave us, else logind's "auto" (the
    // caller's session, or the user's graphical one for a program started outside it).
    const char* id = std::getenv("XDG_SESSION_ID");
    sessionLookup_ = system_.call(system_
                                      .method(login1, "/org/freedesktop/login1",
                                              "org.freedesktop.login1.Manager", "GetSession")
                                      .append(std::string(id && *id ? id : "auto")),
                                  [this](DBus::Message& reply) {
                                      DBus::ObjectPath path;
                                      if (reply.error() || !reply.read(path))
                                          return; // not in a logind session
                                      watchSession(path.path);
                                  });
}

void SessionSignals::subscribe() {
    if (subscribed_) return;
    subscribed_ = true;
    // logind says true before the machine sleeps and false after it wakes.
    subscriptions_.push_back(
        system_.subscribeOwner({login1, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                "PrepareForSleep", ""},
                               [this](DBus::Message& m) { sleeping(firstBool(m)); }));
    // From the owner of the screen saver's name only, followed as it changes hands: any other
    // client of the session bus could say the screens went off and on.
    for (std::string name : {"org.freedesktop.ScreenSaver", "org.gnome.ScreenSaver"}) {
        std::string path = "/" + name;
        std::replace(path.begin(), path.end(), '.', '/');
        subscriptions_.push_back(
            session_.subscribeOwner({name, path, name, "ActiveChanged", ""},
                                    [this](DBus::Message& m) { screenSaver(firstBool(m)); }));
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

void SessionSignals::watchSession(const std::string& path) {
    if (path.empty()) return;
    const std::string session = "org.freedesktop.login1.Session";
    subscriptions_.push_back(
        system_.subscribeOwner({login1, path, session, "Lock", ""},
                               [this](DBus::Message&) { report(DisplaySource::lock, false); }));
    subscriptions_.push_back(
        system_.subscribeOwner({login1, path, session, "Unlock", ""},
                               [this](DBus::Message&) { report(DisplaySource::lock, true); }));
    // Lockers that lock on their own say so through the session's LockedHint.
    subscriptions_.push_back(system_.subscribeOwner(
        {login1, path, "org.freedesktop.DBus.Properties", "PropertiesChanged", session},
        [this](DBus::Message& m) {
            std::string interface;
            DBus::Dict changed;
            if (!m.read(interface, changed)) return;
            auto hint = changed.find("LockedHint");
            if (hint == changed.end()) return;
            if (const bool* locked = std::get_if<bool>(&hint->second))
                report(DisplaySource::lock, !*locked);
        }));
}

void SessionSignals::armClockWatch() {
    // A timer far in the future that the kernel cancels whenever the wall clock is set.
    if (clockFd_ < 0) {
        clockFd_ = ::timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC);
        if (clockFd_ < 0) return;
        clockWatch_ = loop_.watch(clockFd_, [this] { clockWatchFired(); });
    }
    ++clockWatchArmings_;
    itimerspec far{};
    far.it_value.tv_sec = clockWatchAt_;
    ::timerfd_settime(clockFd_, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &far, nullptr);
}

void SessionSignals::clockWatchFired() {
    std::uint64_t expirations;
    ssize_t n = ::read(clockFd_, &expirations, sizeof expirations);
    bool changed = n < 0 && errno == ECANCELED;
    if (n < 0 && !changed) return; // nothing after all: still armed
    if (!changed) {
        // The far timer expired, as it does only under a clock running at a faked speed:
        // arming it again at once would spin, so each time waits longer.
        clockBackoff_ = std::clamp(clockBackoff_ * 2, 0.5, 60.0);
        clockRearm_ = loop_.after(clockBackoff_, [this] { armClockWatch(); });
        return;
    }
    clockBackoff_ = 0;
    armClockWatch();
    armMidnight();
    if (handlers_.clockChanged) handlers_.clockChanged();
}

void SessionSignals::armMidnight() {
    Calendar calendar = calendar_();
    Instant next = calendar.startOfDay(calendar.day(systemNow()) + date::days(1));
    // On the wall clock, so that a night asleep or a clock set later still ends at midnight.
    midnight_ = loop_.at(next, 0, [this] {
        armMidnight();
        if (handlers_.dayChanged) handlers_.dayChanged();
    });
}

void SessionSignals::watchZoneFiles() {
    if (zoneFd_ >= 0) return;
    zoneFd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (zoneFd_ < 0) return;
    ::inotify_add_watch(zoneFd_, "/etc", zoneFileChanges);
    ::inotify_add_watch(zoneFd_, "/etc/localtime", zoneFileChanges);
    zoneWatch_ = loop_.watch(zoneFd_, [this] {
        alignas(inotify_event) char events[4096];
        while (::read(zoneFd_, events, sizeof events) > 0) {
        }
        // A new link may have a new target: watched again (a second watch of the same file
        // is the same watch).
        ::inotify_add_watch(zoneFd_, "/etc/localtime", zoneFileChanges);
        zoneMayHaveChanged();
    });
}

void SessionSignals::zoneMayHaveChanged() {
    std::string zone = Calendar::current().identifier();
    if (zone == zone_) return;
    zone_ = zone;
    armMidnight();
    if (handlers_.timeZoneChanged) handlers_.timeZoneChanged();
}

} // namespace zelvane
