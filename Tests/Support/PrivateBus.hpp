#pragma once

// A dbus-daemon of the test's own with a stand-in service script on it, and calls to it that
// keep the test's own Qt event loop running (the program under test may be in this process).
#include "Program.hpp"
#include "QtPump.hpp"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingReply>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace zelvane::testing {

class PrivateSessionBus {
  public:
    // `script` is started with `arguments` once the bus is up; `readyName` is the bus name
    // it owns when ready.
    PrivateSessionBus(const std::string& config, const std::string& script,
                      const std::string& arguments, const QString& readyName)
        : readyName_(readyName) {
        int fds[2];
        if (::pipe(fds) != 0) return;
        daemon_ = ::fork();
        if (daemon_ == 0) {
            ::close(fds[0]);
            std::string fd = std::to_string(fds[1]);
            ::execlp("dbus-daemon", "dbus-daemon", "--config-file", config.c_str(), "--nofork",
                     ("--print-address=" + fd).c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        char buffer[512];
        ssize_t n = ::read(fds[0], buffer, sizeof buffer - 1);
        ::close(fds[0]);
        if (n <= 0) return;
        address_ = std::string(buffer, size_t(n));
        address_ = address_.substr(0, address_.find('\n'));
        connectionName_ = "zelvane-test-" + QString::number(++count());
        bus_ = QDBusConnection::connectToBus(QString::fromStdString(address_), connectionName_);
        service_ = std::make_unique<ChildProcess>(
            "env DBUS_SESSION_BUS_ADDRESS=" + testing::quoted(address_) + " /usr/bin/python3 " +
            testing::quoted(script) + " " + arguments);
        pumpUntil([this] { return bus_.interface()->isServiceRegistered(readyName_); }, 20000);
    }
    ~PrivateSessionBus() {
        QDBusConnection::disconnectFromBus(connectionName_);
        service_.reset();
        if (daemon_ > 0) {
            ::kill(daemon_, SIGTERM);
            ::waitpid(daemon_, nullptr, 0);
        }
    }
    bool ready() { return bus_.isConnected() && bus_.interface()->isServiceRegistered(readyName_); }
    QDBusConnection bus() const { return bus_; }
    const std::string& address() const { return address_; }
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
    QString readyName_;
    QString connectionName_;
    pid_t daemon_ = -1;
    std::string address_;
    std::unique_ptr<ChildProcess> service_;
    QDBusConnection bus_{""};
};

} // namespace zelvane::testing
