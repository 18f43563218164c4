/*
 * Turns D-Bus signals and replies, a kernel timer and file watches into calls on the platform
 * interfaces. Signals come in through SignalRelay objects owned by the listening class, and
 * awaited asynchronous replies are tied to a context object that the same class owns. The keyboard
 * adapter blocks briefly instead and keeps the last level for later reads. The location adapter is
 * a chain: get a client, set it up, start it, hear of an update, read the place and stop.
 */
#include "DBusServices.hpp"

#include "Platform/Process.hpp"
#include "SunCalc.hpp"

#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusReply>
#include <QDBusVariant>
#include <QFileSystemWatcher>
#include <QSocketNotifier>
#include <QTimer>
#include <cmath>
#include <sys/timerfd.h>
#include <unistd.h>

namespace zelvane {

namespace {

// The limit for one keyboard call or portal read. Making the keyboard adapter takes up to two
// blocking calls, so about a second at worst.
constexpr int probeTimeoutMs = 500;

const QString geoclue = "org.freedesktop.GeoClue2";

// Calls a method without waiting; the reply, or the error, reaches `done` on the main thread
// unless `context` has gone by then. Without `done` the reply is not waited for.
void callAsync(QDBusConnection bus, const QDBusMessage& call, QObject* context = nullptr,
               std::function<void(const QDBusMessage&)> done = nullptr, int timeoutMs = -1) {
    // A callback without a context is dropped too, as nothing would bound its life; the call
    // itself is still sent.
    if (!done || !context) {
        bus.send(call);
        return;
    }
    // A child of the context: the pending reply and its callback die with it.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, timeoutMs), context);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [done = std::move(done)](QDBusPendingCallWatcher* finished) {
                         // Deleted later and not here: the watcher is still emitting its signal
                         // and owns the closure that holds `done`.
                         finished->deleteLater();
                         done(finished->reply());
                     });
}

QDBusMessage method(const QString& service, const QString& path, const QString& interface,
                    const QString& name, const QVariantList& arguments = {}) {
    QDBusMessage call = QDBusMessage::createMethodCall(service, path, interface, name);
    call.setArguments(arguments);
    return call;
}

// Properties.Set takes its value as a variant, so the value is wrapped; passed bare, it would go
// out with its own type and not match the method's signature.
QDBusMessage propertySet(const QString& path, const QString& interface, const QString& name,
                         const QVariant& value) {
    return method(geoclue, path, "org.freedesktop.DBus.Properties", "Set",
                  {interface, name, QVariant::fromValue(QDBusVariant(value))});
}

} // namespace

SignalRelay::SignalRelay(QDBusConnection bus, const QString& service, const QString& path,
                         const QString& interface, const QString& name,
                         std::function<void(const QDBusMessage&)> received)
    : function_(std::move(received)) {
    // QtDBus finds the slot by its name and signature, so renaming `received` or changing its
    // parameter means changing this string as well.
    bus.connect(service, path, interface, name, this, SLOT(received(QDBusMessage)));
}

void SignalRelay::received(const QDBusMessage& message) {
    if (function_) function_(message);
}

// The zone read here is the baseline for later zone notices. `zone_` is declared after
// `calendar_`, so the calendar function is already in place when it is called.
LinuxSystemEvents::LinuxSystemEvents(QDBusConnection system, QDBusConnection session,
                                     std::function<Calendar()> calendar, std::time_t clockWatchAt)
    : system_(std::move(system)), session_(std::move(session)), calendar_(std::move(calendar)),
      clockWatchAt_(clockWatchAt), zone_(calendar_().identifier()) {}

LinuxSystemEvents::~LinuxSystemEvents() {
    // The notifier goes first, so that it does not watch a descriptor that is closed or already
    // reused.
    clockNotifier_.reset();
    if (clockFd_ >= 0) ::close(clockFd_);
}

void LinuxSystemEvents::observe(Handlers handlers) {
    // Stored before the sources are connected, since they all call through `handlers_`. Each
    // handler may be empty and is tested before its call.
    handlers_ = std::move(handlers);
    auto relay = [this](QDBusConnection& bus, const char* service, const char* path,
                        const char* interface, const char* name,
                        std::function<void(const QDBusMessage&)> received) {
        if (bus.isConnected())
            relays_.push_back(std::make_unique<SignalRelay>(bus, service, path, interface, name,
                                                            std::move(received)));
    };
    // logind says true before the machine sleeps and false after it wakes.
    relay(system_, "org.freedesktop.login1", "/org/freedesktop/login1",
          "org.freedesktop.login1.Manager", "PrepareForSleep", [this](const QDBusMessage& m) {
              // A signal without arguments counts as false, and so as a wake.
              bool sleeping = !m.arguments().isEmpty() && m.arguments().first().toBool();
              if (sleeping && handlers_.willSleep) handlers_.willSleep();
              if (!sleeping && handlers_.didWake) handlers_.didWake();
          });
    // Shared by the two screensaver interfaces below. Nothing here merges them: a desktop that
    // signals on both has each change reported twice.
    auto screens = [this](const QDBusMessage& m) {
        bool active = !m.arguments().isEmpty() && m.arguments().first().toBool();
        if (active && handlers_.screensDidSleep) handlers_.screensDidSleep();
        if (!active && handlers_.screensDidWake) handlers_.screensDidWake();
    };
    // The empty service name accepts the signal from whichever program sends it.
    relay(session_, "", "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver",
          "ActiveChanged", screens);
    relay(session_, "", "/org/gnome/ScreenSaver", "org.gnome.ScreenSaver", "ActiveChanged",
          screens);
    // This signal covers other properties of the service too; its content is ignored, and the
    // comparison in `zoneMayHaveChanged` decides.
    relay(system_, "org.freedesktop.timedate1", "/org/freedesktop/timedate1",
          "org.freedesktop.DBus.Properties", "PropertiesChanged",
          [this](const QDBusMessage&) { zoneMayHaveChanged(); });

    // /etc is watched as well because the watcher loses a file that is removed or replaced, which
    // is how /etc/localtime usually changes. Unrelated changes in /etc end at the same comparison.
    zoneFiles_ = std::make_unique<QFileSystemWatcher>(QStringList{"/etc/localtime", "/etc"});
    QObject::connect(zoneFiles_.get(), &QFileSystemWatcher::fileChanged,
                     [this] { zoneMayHaveChanged(); });
    QObject::connect(zoneFiles_.get(), &QFileSystemWatcher::directoryChanged,
                     [this] { zoneMayHaveChanged(); });

    armClockWatch();
    armMidnight();
}

// The first call makes the descriptor and its notifier; later calls only set the timer again. If
// the descriptor cannot be made, clock changes go unreported and the other sources still work.
void LinuxSystemEvents::armClockWatch() {
    // A timer far in the future that the kernel cancels whenever the wall clock is set.
    if (clockFd_ < 0) {
        clockFd_ = ::timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC);
        if (clockFd_ < 0) return;
        clockNotifier_ = std::make_unique<QSocketNotifier>(clockFd_, QSocketNotifier::Read);
        QObject::connect(clockNotifier_.get(), &QSocketNotifier::activated, clockNotifier_.get(),
                         [this] {
                             std::uint64_t expirations;
                             ssize_t n = ::read(clockFd_, &expirations, sizeof expirations);
                             // The read has three outcomes: ECANCELED means the clock was set,
                             // another error means there is nothing to handle, and success means
                             // the timer really expired.
                             bool changed = n < 0 && errno == ECANCELED;
                             if (n < 0 && !changed) return; // nothing after all: still armed
                             if (!changed) {
                                 // The far timer expired, as it does only under a clock running at
                                 // a faked speed: arming it again at once would spin, so each time
                                 // waits longer.
                                 clockBackoffMs_ = std::clamp(clockBackoffMs_ * 2, 500, 60'000);
                                 // With the notifier as context, a pending retry is dropped when
                                 // the notifier is destroyed.
                                 QTimer::singleShot(clockBackoffMs_, clockNotifier_.get(),
                                                    [this] { armClockWatch(); });
                                 return;
                             }
                             clockBackoffMs_ = 0;
                             // Both timers are set again before the handler runs. The midnight
                             // timer counts down an interval worked out from the old clock, so
                             // without this the day change would come at the wrong time.
                             armClockWatch();
                             armMidnight();
                             if (handlers_.clockChanged) handlers_.clockChanged();
                         });
    }
    ++clockWatchArmings_;
    // The interval stays zero, so the timer expires once. The time is absolute because the kernel
    // cancels on a clock change only for absolute timers on the real-time clock.
    itimerspec far{};
    far.it_value.tv_sec = clockWatchAt_;
    ::timerfd_settime(clockFd_, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &far, nullptr);
}

// Sets the day timer, replacing a countdown already running. At 23:00 the wait is 3600 + 1
// seconds, or 3,601,000 ms. The cap of two days is 172,800,000 ms, which fits an int.
void LinuxSystemEvents::armMidnight() {
    Calendar calendar = calendar_();
    Instant now = systemNow();
    // Asks the calendar for the start of the next day instead of adding 24 hours, so days of 23 or
    // 25 hours come out right.
    Instant next = calendar.startOfDay(calendar.day(now) + date::days(1));
    if (!midnight_) {
        midnight_ = std::make_unique<QTimer>();
        midnight_->setSingleShot(true);
        // A coarse timer, the default, may be off by 5 percent: over an hour in a day-long wait.
        midnight_->setTimerType(Qt::PreciseTimer);
        QObject::connect(midnight_.get(), &QTimer::timeout, [this] {
            // The timer is single-shot, so the next midnight is set here, before the handler runs.
            armMidnight();
            if (handlers_.dayChanged) handlers_.dayChanged();
        });
    }
    // Timers can fire a little early: aim a second past midnight.
    midnight_->start(int(std::min(secondsBetween(now, next) + 1, 86400.0 * 2) * 1000));
}

// The bus signal and both file watches end here, and one change can set off several of them. The
// comparison lets the first through and stops the rest. A new zone also moves local midnight,
// hence the new timer.
void LinuxSystemEvents::zoneMayHaveChanged() {
    std::string zone = Calendar::current().identifier();
    if (zone == zone_) return;
    zone_ = zone;
    armMidnight();
    if (handlers_.timeZoneChanged) handlers_.timeZoneChanged();
}

UPowerKeyboard::UPowerKeyboard(QDBusConnection system) : bus_(std::move(system)) {
    if (!bus_.isConnected()) return;
    // One short probe when the adapter is made; later reads come from the change signal.
    auto ask = [this](const char* name) {
        QDBusMessage reply =
            bus_.call(method("org.freedesktop.UPower", "/org/freedesktop/UPower/KbdBacklight",
                             "org.freedesktop.UPower.KbdBacklight", name),
                      QDBus::Block, probeTimeoutMs);
        // An error, a timeout and an empty reply all give 0. As a maximum, 0 means no backlight,
        // and the other methods test for it.
        return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()
                   ? reply.arguments().first().toInt()
                   : 0;
    };
    maximum_ = ask("GetMaxBrightness");
    if (maximum_ <= 0) return;
    current_ = ask("GetBrightness");
    changed_ = std::make_unique<SignalRelay>(
        bus_, "org.freedesktop.UPower", "/org/freedesktop/UPower/KbdBacklight",
        "org.freedesktop.UPower.KbdBacklight", "BrightnessChanged", [this](const QDBusMessage& m) {
            // Keeps the stored level current when something else changes the backlight, so
            // `brightness` needs no bus call.
            if (!m.arguments().isEmpty()) current_ = m.arguments().first().toInt();
        });
}

UPowerKeyboard::~UPowerKeyboard() = default;

std::optional<std::vector<std::uint64_t>> UPowerKeyboard::keyboardIDs() {
    // An empty list and not an absent one: the query works, there is just no keyboard to name.
    if (maximum_ <= 0) return std::vector<std::uint64_t>{};
    return std::vector<std::uint64_t>{0}; // UPower exposes one backlight
}

std::optional<float> UPowerKeyboard::brightness(std::uint64_t) {
    if (maximum_ <= 0) return std::nullopt;
    return float(current_) / float(maximum_);
}

std::optional<bool> UPowerKeyboard::setBrightness(float level, std::uint64_t) {
    if (maximum_ <= 0) return std::nullopt;
    // Rounds to the nearest step the hardware has. With a maximum of 3, 0.5 gives 1.5 and so step
    // 2, which reads back as about 0.67.
    int steps = int(std::lround(std::clamp(double(level), 0.0, 1.0) * maximum_));
    // Waited for, briefly like the probes, so that the answer is the service's own; the cap
    // changes a few times a night at most.
    QDBusMessage reply =
        bus_.call(method("org.freedesktop.UPower", "/org/freedesktop/UPower/KbdBacklight",
                         "org.freedesktop.UPower.KbdBacklight", "SetBrightness", {steps}),
                  QDBus::Block, probeTimeoutMs);
    // False means the service refused or did not answer in time, and the stored level stays.
    // Absent, above, means there is no backlight.
    if (reply.type() != QDBusMessage::ReplyMessage) return false;
    // Stored at once, so a read straight after the switch does not depend on the change signal
    // having arrived.
    current_ = steps;
    return true;
}

void PortalAppearance::readPortal(std::function<void(std::optional<bool>)> done) {
    // Absent means that no portal answered, which callers keep apart from false, an answer other
    // than dark.
    if (!session_.isConnected()) return done(std::nullopt);
    callAsync(
        session_,
        method("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
               "org.freedesktop.portal.Settings", "Read",
               {QString("org.freedesktop.appearance"), QString("color-scheme")}),
        &replies_,
        [done](const QDBusMessage& reply) {
            // A timeout arrives as an error message, so it ends here too.
            if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
                return done(std::nullopt);
            // The value comes wrapped in one or two variants.
            QVariant value = reply.arguments().first();
            // Unwraps until the value is no longer a variant: a 1 inside two variants takes two
            // rounds.
            while (value.canConvert<QDBusVariant>() &&
                   value.userType() == qMetaTypeId<QDBusVariant>())
                value = value.value<QDBusVariant>().variant();
            done(value.toUInt() == 1);
        },
        probeTimeoutMs);
}

// Tries a real read to learn whether a portal is there. If so, the direct query goes to the
// portal; if not, both functions are empty and the inherited gsettings read serves. Switching is
// left to the inherited fallback in either case.
void PortalAppearance::lookUpFunctions(std::function<void(Functions)> done) {
    if (!desktopPresent_) return done({});
    // The replies' context dies with this driver, so `this` is there whenever one arrives.
    readPortal([this, done](std::optional<bool> answered) {
        if (!answered) return done({});
        done({[this](Answer isDark) {
                  // Reads afresh for each query. A portal that has stopped answering since the
                  // lookup reads as light.
                  readPortal([isDark](std::optional<bool> dark) { isDark(dark.value_or(false)); });
              },
              nullptr});
    });
}

GeoClueLocation::GeoClueLocation(QDBusConnection system) : bus_(std::move(system)) {
    // Restricted stands for having no location service: it turns the services off and makes
    // `request` return at once.
    if (!bus_.isConnected()) status_ = AuthorizationStatus::restricted;
}

GeoClueLocation::~GeoClueLocation() = default;

bool GeoClueLocation::locationServicesEnabled() {
    return status_ != AuthorizationStatus::restricted;
}

void GeoClueLocation::openPrivacySettings() {
    startDetached({"gnome-control-center", "location"}); // absent elsewhere: nothing to open
}

void GeoClueLocation::setStatus(AuthorizationStatus status) {
    if (status == status_) return;
    // Stored before the delegate is told, so a delegate that asks for the status in its callback
    // gets the new one.
    status_ = status;
    if (delegate_) delegate_->didChangeAuthorization();
}

// Asking for permission and asking for a place both lead here, as starting a client does both. One
// request runs at a time: `requesting_` is cleared when the place has been read or a step has
// failed.
void GeoClueLocation::request() {
    if (requesting_ || status_ == AuthorizationStatus::restricted ||
        status_ == AuthorizationStatus::denied)
        return;
    requesting_ = true;
    // A client from an earlier request already has its relay and properties, so it is only started
    // again.
    if (!client_.isEmpty()) return start(client_);
    callAsync(bus_,
              method(geoclue, "/org/freedesktop/GeoClue2/Manager",
                     "org.freedesktop.GeoClue2.Manager", "GetClient"),
              &replies_, [this](const QDBusMessage& reply) {
                  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
                      return failed(reply);
                  client_ = reply.arguments().first().value<QDBusObjectPath>().path();
                  // Listening begins before the client is started, so that the first update is not
                  // missed.
                  updates_ = std::make_unique<SignalRelay>(
                      bus_, geoclue, client_, "org.freedesktop.GeoClue2.Client", "LocationUpdated",
                      [this](const QDBusMessage& m) { locationUpdated(m); });
                  const QString client = "org.freedesktop.GeoClue2.Client";
                  // Sent without waiting. Messages from one connection to the same service keep
                  // their order, so the id is in before the start, which follows the reply to the
                  // accuracy setting. That reply is not examined: the client is started either
                  // way.
                  callAsync(bus_, propertySet(client_, client, "DesktopId", QString("zelvane")));
                  // Accuracy level 4: city.
                  callAsync(bus_, propertySet(client_, client, "RequestedAccuracyLevel", 4u),
                            &replies_, [this](const QDBusMessage&) { start(client_); });
              });
}

void GeoClueLocation::start(const QString& client) {
    callAsync(bus_, method(geoclue, client, "org.freedesktop.GeoClue2.Client", "Start"), &replies_,
              [this](const QDBusMessage& reply) {
                  // Success here brings no place yet; that comes with the update signal, and
                  // `requesting_` stays set until then.
                  if (reply.type() != QDBusMessage::ReplyMessage) return failed(reply);
                  setStatus(AuthorizationStatus::authorizedAlways); // the client was granted
              });
}

void GeoClueLocation::locationUpdated(const QDBusMessage& message) {
    // The signal carries the old and the new location's paths; the second is the one to read.
    if (message.arguments().size() < 2) return;
    QString location = message.arguments()[1].value<QDBusObjectPath>().path();
    callAsync(bus_,
              method(geoclue, location, "org.freedesktop.DBus.Properties", "GetAll",
                     {QString("org.freedesktop.GeoClue2.Location")}),
              &replies_, [this](const QDBusMessage& reply) {
                  // One-shot: stop after the first fix.
                  callAsync(bus_,
                            method(geoclue, client_, "org.freedesktop.GeoClue2.Client", "Stop"));
                  // Cleared before the delegate is called, so the delegate can ask for another
                  // place from its callback.
                  requesting_ = false;
                  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
                      return failed(reply);
                  // The map arrives still in its wire form; `qdbus_cast` unpacks it.
                  QVariantMap properties = qdbus_cast<QVariantMap>(reply.arguments().first());
                  bool hasLatitude = false, hasLongitude = false;
                  // A missing property converts to 0 and leaves its flag false, which tells it
                  // from a real coordinate of 0.
                  Location place{properties.value("Latitude").toDouble(&hasLatitude),
                                 properties.value("Longitude").toDouble(&hasLongitude)};
                  // An answer without both is no place (not the point at 0, 0).
                  if (!hasLatitude || !hasLongitude || !onTheEarth(place.latitude, place.longitude))
                      return;
                  if (delegate_) delegate_->didUpdateLocations({place});
              });
}

// Ends the request and sorts the error by name. A missing service or a refusal becomes a status,
// which makes later requests return at once. Other errors, such as a timeout, go to the delegate
// and leave the status alone, so a later request tries again.
void GeoClueLocation::failed(const QDBusMessage& error) {
    requesting_ = false;
    QString name = error.errorName();
    if (name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
        name == "org.freedesktop.DBus.Error.NameHasNoOwner") {
        setStatus(AuthorizationStatus::restricted); // no location service on this machine
        return;
    }
    if (name == "org.freedesktop.DBus.Error.AccessDenied") {
        setStatus(AuthorizationStatus::denied);
        return;
    }
    if (delegate_) delegate_->didFail(error.errorMessage().toStdString());
}

} // namespace zelvane
