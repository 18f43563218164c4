#pragma once

#include "DBus.hpp"
#include "RemoteControl.hpp"

#include <functional>

namespace zelvane {

// The program's name on the session bus, org.zelvane.Zelvane, and its object
// /org/zelvane/Zelvane with two interfaces: org.zelvane.Zelvane1 (the control's methods and
// properties, as the shipped org.zelvane.Zelvane1.xml describes them) and org.zelvane.Zelvane,
// whose Activate opens the window (a second start asks for it where no panel exists). Only a
// thin binding: what each call does is the control's.
class ControlService {
  public:
    ControlService(DBus::Connection& bus, RemoteControl& control, std::function<void()> activate);
    ~ControlService();
    ControlService(const ControlService&) = delete;
    ControlService& operator=(const ControlService&) = delete;

    // Whether the name was given to us (false until the bus has answered).
    bool ownsName() const { return ownsName_; }

    // The interface's description as it is shipped (and installed under
    // share/dbus-1/interfaces).
    static const char* interfaceXml();

  private:
    std::optional<DBus::Error> answer(DBus::Message& call, DBus::Message& reply);
    std::optional<DBus::Error> properties(DBus::Message& call, DBus::Message& reply);

    DBus::Connection& bus_;
    RemoteControl& control_;
    std::function<void()> activate_;
    Handle object_, name_;
    bool ownsName_ = false;
};

} // namespace zelvane
