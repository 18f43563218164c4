/*
 * Turns D-Bus signals about sleep, screen savers and session locking into one callback that tells
 * whether a display source is on. The signals at fixed paths are subscribed to at once, while
 * those of the login session wait until logind has answered with the session's object path.
 * Handlers pass their state through the same reporting step, inverted where the signal says
 * asleep, active or locked.
 */
#include "SessionActivity.hpp"

#include <QDBusArgument>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QVariantMap>
#include <cstdlib>

namespace zelvane {

namespace {

const QString login1 = "org.freedesktop.login1";

// A message without arguments reads as false, which the callers here negate and so report as on.
bool firstBool(const QDBusMessage& message) {
    return !message.arguments().isEmpty() && message.arguments().first().toBool();
}

} // namespace

SessionActivity::SessionActivity(QDBusConnection system, QDBusConnection session)
    : system_(std::move(system)), session_(std::move(session)) {}

SessionActivity::~SessionActivity() = default;

void SessionActivity::report(DisplaySource source, bool on) {
    if (changed_) changed_(source, on);
}

void SessionActivity::observe(std::function<void(DisplaySource, bool)> changed) {
    // Stored before any subscription, so the first signal already finds its receiver.
    changed_ = std::move(changed);
    auto relay = [this](QDBusConnection& bus, const QString& service, const QString& path,
                        const char* interface, const char* name,
                        std::function<void(const QDBusMessage&)> received) {
        // A bus that is not connected is skipped, and the other one is still followed.
        if (bus.isConnected())
            relays_.push_back(std::make_unique<SignalRelay>(bus, service, path, interface, name,
                                                            std::move(received)));
    };
    // logind sends true just before sleeping and false after waking, so true becomes off and false
    // becomes on.
    relay(system_, login1, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
          "PrepareForSleep",
          [this](const QDBusMessage& m) { report(DisplaySource::sleep, !firstBool(m)); });
    auto screens = [this](const QDBusMessage& m) {
        report(DisplaySource::screenSaver, !firstBool(m));
    };
    relay(session_, "", "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver",
          "ActiveChanged", screens);
    relay(session_, "", "/org/gnome/ScreenSaver", "org.gnome.ScreenSaver", "ActiveChanged",
          screens);

    if (!system_.isConnected()) return;
    // Our session's object: by the session id the login gave us, else logind's "auto" (the
    // caller's session, or the user's graphical one for a program started outside it).
    const char* id = std::getenv("XDG_SESSION_ID");
    QDBusMessage call = QDBusMessage::createMethodCall(
        login1, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "GetSession");
    call.setArguments({QString::fromUtf8(id && *id ? id : "auto")});
    // Asked asynchronously, so a slow logind does not hold up the caller.
    auto* watcher = new QDBusPendingCallWatcher(system_.asyncCall(call));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [this, alive = std::weak_ptr<bool>(alive_)](QDBusPendingCallWatcher* done) {
                         done->deleteLater();
                         QDBusMessage reply = done->reply();
                         // The watcher is not tied to this object's lifetime, so the weak pointer
                         // is tested before `this` is used.
                         if (!alive.lock() || reply.type() != QDBusMessage::ReplyMessage ||
                             reply.arguments().isEmpty())
                             return; // not in a logind session: no lock to follow
                         watchSession(reply.arguments().first().value<QDBusObjectPath>().path());
                     });
}

void SessionActivity::watchSession(const QString& path) {
    // A reply that holds no object path converts to an empty one and ends here.
    if (path.isEmpty()) return;
    const char* session = "org.freedesktop.login1.Session";
    relays_.push_back(std::make_unique<SignalRelay>(
        system_, login1, path, session, "Lock",
        [this](const QDBusMessage&) { report(DisplaySource::lock, false); }));
    relays_.push_back(std::make_unique<SignalRelay>(
        system_, login1, path, session, "Unlock",
        [this](const QDBusMessage&) { report(DisplaySource::lock, true); }));
    // Lockers that lock on their own say so through the session's LockedHint.
    relays_.push_back(std::make_unique<SignalRelay>(
        system_, login1, path, "org.freedesktop.DBus.Properties", "PropertiesChanged",
        [this, session](const QDBusMessage& m) {
            // PropertiesChanged serves every interface of the object and names the one concerned
            // in its first argument; the changed values come second.
            if (m.arguments().size() < 2 || m.arguments()[0].toString() != session) return;
            QVariantMap changed = qdbus_cast<QVariantMap>(m.arguments()[1]);
            // Other property changes leave the hint out and must not be taken for an unlock.
            if (auto hint = changed.find("LockedHint"); hint != changed.end())
                report(DisplaySource::lock, !hint->toBool());
        }));
}

} // namespace zelvane
