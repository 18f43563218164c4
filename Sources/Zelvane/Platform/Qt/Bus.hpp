#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <functional>
#include <memory>

// The resident program's one QtDBus helper: signals handed to functions, calls that do not
// wait, and the messages they send.
namespace zelvane::Bus {

// Hands every matching signal to a function until it goes.
class SignalRelay : public QObject {
    Q_OBJECT
  public:
    SignalRelay(QDBusConnection bus, const QString& service, const QString& path,
                const QString& interface, const QString& name,
                std::function<void(const QDBusMessage&)> received);
  public Q_SLOTS:
    void received(const QDBusMessage& message);

  private:
    std::function<void(const QDBusMessage&)> function_;
};

// A relay for the signal, or none on a bus that is not connected. An empty `service` takes
// the signal from any sender, a well-known name only from its owner of the moment (QtDBus
// follows the name's owner and drops the others' signals, also those sent to us alone).
std::unique_ptr<SignalRelay> subscribe(QDBusConnection bus, const QString& service,
                                       const QString& path, const QString& interface,
                                       const QString& name,
                                       std::function<void(const QDBusMessage&)> received);

// Calls a method without waiting; the reply, or the error, reaches `done` on the main thread
// unless `context` has gone by then. Without `done` the reply is not waited for.
void callAsync(QDBusConnection bus, const QDBusMessage& call, QObject* context = nullptr,
               std::function<void(const QDBusMessage&)> done = nullptr, int timeoutMs = -1);

QDBusMessage method(const QString& service, const QString& path, const QString& interface,
                    const QString& name, const QVariantList& arguments = {});

// The first argument of a message as a boolean (false when it has none).
bool firstBool(const QDBusMessage& message);

} // namespace zelvane::Bus
