#pragma once

// A dbus-daemon of the test's own with a stand-in service script on it, without Qt: the
// connection the code under test uses, on the test's event loop, and calls to the stand-in
// that keep that loop running (the code under test answers on it meanwhile).
#include "DBus.hpp"
#include "DBusDaemon.hpp"
#include "EventLoop.hpp"
#include "EventLoopPump.hpp"
#include "Program.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zelvane::testing {

class StandInBus {
  public:
    // `script` is started with `arguments` once the bus is up; `readyName` is the bus name
    // it owns when ready.
    StandInBus(EventLoop& loop, const std::string& config, const std::string& script,
               const std::string& arguments, std::string readyName)
        : loop_(loop), daemon_(config), readyName_(std::move(readyName)) {
        if (daemon_.address().empty()) return;
        bus_ = std::make_unique<DBus::Connection>(loop_, daemon_.address());
        service_ = std::make_unique<ChildProcess>(
            "env DBUS_SESSION_BUS_ADDRESS=" + quoted(daemon_.address()) + " /usr/bin/python3 " +
            quoted(script) + " " + arguments);
        pumpUntil(
            loop_, [this] { return hasOwner(readyName_); }, 20000);
    }
    ~StandInBus() {
        bus_.reset();
        service_.reset();
    }
    StandInBus(const StandInBus&) = delete;
    StandInBus& operator=(const StandInBus&) = delete;

    bool ready() { return bus_ && bus_->connected() && hasOwner(readyName_); }
    DBus::Connection& bus() { return *bus_; }
    const std::string& address() const { return daemon_.address(); }
    bool hasOwner(const std::string& name) {
        if (!bus_) return false;
        DBus::Message reply =
            bus_->callAndWait(bus_->method("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                           "org.freedesktop.DBus", "NameHasOwner")
                                  .append(name),
                              30);
        bool owned = false;
        return !reply.error() && reply.read(owned) && owned;
    }

    // A call and its reply, the loop run until the reply is in.
    DBus::Message ask(DBus::Message call) {
        std::optional<DBus::Message> reply;
        Handle pending = bus_->call(
            std::move(call), [&](DBus::Message& answer) { reply = std::move(answer); }, 60);
        pumpUntil(
            loop_, [&] { return reply.has_value(); }, 60000);
        return reply ? std::move(*reply) : DBus::Message(DBus::Error{"test", "no reply"});
    }
    // Calls the stand-in's control object.
    template <class... T> DBus::Message control(const char* method, const T&... arguments) {
        return ask(
            bus_->method(readyName_, "/control", "org.zelvane.Test", method).append(arguments...));
    }
    // The first value of the control's answer; T() when there is none of that type.
    template <class R, class... T> R value(const char* method, const T&... arguments) {
        DBus::Message reply = control(method, arguments...);
        R result{};
        if (reply.error() || !reply.read(result)) return R{};
        return result;
    }
    // What the stand-in was asked, for the stand-ins that keep a record of it.
    std::vector<std::string> calls() { return value<std::vector<std::string>>("Calls"); }
    // Those that begin with `prefix`.
    std::vector<std::string> calls(const std::string& prefix) {
        std::vector<std::string> all = calls(), chosen;
        std::copy_if(all.begin(), all.end(), std::back_inserter(chosen),
                     [&](const std::string& call) { return call.rfind(prefix, 0) == 0; });
        return chosen;
    }

  private:
    EventLoop& loop_;
    DBusDaemon daemon_;
    std::string readyName_;
    std::unique_ptr<DBus::Connection> bus_;
    std::unique_ptr<ChildProcess> service_;
};

inline bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

} // namespace zelvane::testing
