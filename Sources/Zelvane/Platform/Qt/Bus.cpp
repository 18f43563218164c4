/*
 * Bridges QtDBus signals and pending replies to plain functions, so that callers need no slots of
 * their own. A subscription lasts as long as the relay object its caller owns, while an
 * asynchronous call ties its reply to a context object. A call lacking either a callback or a
 * context is simply sent.
 */
#include "Bus.hpp"

#include "Log.hpp"

#include <QDBusPendingCallWatcher>

namespace zelvane::Bus {

SignalRelay::SignalRelay(QDBusConnection bus, const QString& service, const QString& path,
                         const QString& interface, const QString& name,
                         std::function<void(const QDBusMessage&)> received)
    : function_(std::move(received)) {
    // The slot is looked up by this text when the program runs, so renaming received() or changing
    // its argument still compiles but no longer connects.
    bus.connect(service, path, interface, name, this, SLOT(received(QDBusMessage)));
}

void SignalRelay::received(const QDBusMessage& message) {
    if (function_) function_(message);
}

std::unique_ptr<SignalRelay> subscribe(QDBusConnection bus, const QString& service,
                                       const QString& path, const QString& interface,
                                       const QString& name,
                                       std::function<void(const QDBusMessage&)> received) {
    if (!bus.isConnected()) return nullptr;
    if (Log::debugging())
        Log::debug(
            ("D-Bus: listening for " + interface + "." + name + " on " + path).toStdString());
    return std::make_unique<SignalRelay>(bus, service, path, interface, name, std::move(received));
}

void callAsync(QDBusConnection bus, const QDBusMessage& call, QObject* context,
               std::function<void(const QDBusMessage&)> done, int timeoutMs) {
    if (Log::debugging())
        Log::debug(("D-Bus: " + call.service() + " " + call.path() + " " + call.interface() + "." +
                    call.member())
                       .toStdString());
    // Both are needed: a callback without a context is dropped too, since nothing would bound its
    // life. `timeoutMs` plays no part here.
    if (!done || !context) {
        bus.send(call);
        return;
    }
    // A child of the context: the pending reply and its callback die with it.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, timeoutMs), context);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [done = std::move(done)](QDBusPendingCallWatcher* finished) {
                         // Not deleted at once, because the watcher is still emitting its signal
                         // and its reply is read on the next line.
                         finished->deleteLater();
                         done(finished->reply());
                     });
}

QDBusMessage method(const QString& service, const QString& path, const QString& interface,
                    const QString& name, const QVariantList& arguments) {
    QDBusMessage call = QDBusMessage::createMethodCall(service, path, interface, name);
    call.setArguments(arguments);
    return call;
}

bool firstBool(const QDBusMessage& message) {
    // Other types go through QVariant's conversion: an integer 1 counts as true.
    return !message.arguments().isEmpty() && message.arguments().first().toBool();
}

} // namespace zelvane::Bus
