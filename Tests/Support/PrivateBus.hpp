#pragma once

// A dbus-daemon of the test's own with a stand-in service script on it, and calls to it that
// keep the test's own Qt event loop running (the program under test may be in this process).
#include "DBusDaemon.hpp"
#include "Program.hpp"
#include "QtPump.hpp"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingReply>
#include <memory>
#include <string>

namespace zelvane::testing {

class PrivateSessionBus {
  public:
    // `script` is started with `arguments` once the bus is up; `readyName` is the bus name
    // it owns when ready.
    PrivateSessionBus(const std::string& config, const std::string& script,
                      const std::string& arguments, const QString& readyName)
        : daemon_(config), readyName_(readyName) {
        if (address().empty()) return;
        connectionName_ = "zelvane-test-" + QString::number(++count());
        bus_ = QDBusConnection::connectToBus(QString::fromStdString(address()), connectionName_);
        service_ = std::make_unique<ChildProcess>(
            "env DBUS_SESSION_BUS_ADDRESS=" + testing::quoted(address()) + " /usr/bin/python3 " +
            testing::quoted(script) + " " + arguments);
        pumpUntil([this] { return bus_.interface()->isServiceRegistered(readyName_); }, 20000);
    }
    ~PrivateSessionBus() {
        QDBusConnection::disconnectFromBus(connectionName_);
        service_.reset(); // before the daemon, which goes with the members
    }
    bool ready() { return bus_.isConnected() && bus_.interface()->isServiceRegistered(readyName_); }
    QDBusConnection bus() const { return bus_; }
    const std::string& address() const { return daemon_.address(); }
    bool hasOwner(const QString& name) { return bus_.interface()->isServiceRegistered(name); }

    // Calls the stand-in's control object, running the event loop until the reply arrives.
    QDBusMessage control(const char* method, const QVariantList& arguments = {}) {
        QDBusMessage call =
            QDBusMessage::createMethodCall(readyName_, "/control", "org.zelvane.Test", method);
        call.setArguments(arguments);
        QDBusPendingCall pending = bus_.asyncCall(call, 60000);
        pumpUntil([&] { return pending.isFinished(); }, 60000);
        return pending.reply();
    }
    template <class T> T value(const char* method, const QVariantList& arguments = {}) {
        QDBusMessage reply = control(method, arguments);
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return T();
        return reply.arguments().first().value<T>();
    }
    // What the stand-in was asked, for the stand-ins that keep a record of it.
    QStringList calls() { return value<QStringList>("Calls"); }

  private:
    static int& count() {
        static int n = 0;
        return n;
    }
    DBusDaemon daemon_;
    QString readyName_;
    QString connectionName_;
    std::unique_ptr<ChildProcess> service_;
    QDBusConnection bus_{""};
};

} // namespace zelvane::testing
