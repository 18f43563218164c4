/*
 * Answers D-Bus calls on one object by turning bus values into plain ones for the control, and the
 * control's state or errors back into replies. Incoming messages enter at answer(), which serves
 * introspection and activation itself, passes property calls to properties() and gives the rest to
 * the control. In the other direction, the control's change callback becomes a PropertiesChanged
 * signal. The callbacks hold this object's address, so the destructor unhooks them, and both the
 * connection and the control must outlive it.
 */
#include "ControlService.hpp"

#include "ControlInterface.hpp"

#include <string_view>

namespace zelvane {

namespace {

constexpr const char* applicationInterface = "org.zelvane.Zelvane";
constexpr const char* propertiesInterface = "org.freedesktop.DBus.Properties";

// The interfaces the object serves besides the shipped one, as introspection lists them.
constexpr const char* otherInterfaces = R"(  <interface name="org.zelvane.Zelvane">
    <method name="Activate"/>
  </interface>
  <interface name="org.freedesktop.DBus.Properties">
    <method name="Get">
      <arg name="interface_name" type="s" direction="in"/>
      <arg name="property_name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="GetAll">
      <arg name="interface_name" type="s" direction="in"/>
      <arg name="properties" type="a{sv}" direction="out"/>
    </method>
    <method name="Set">
      <arg name="interface_name" type="s" direction="in"/>
      <arg name="property_name" type="s" direction="in"/>
      <arg name="value" type="v" direction="in"/>
    </method>
    <signal name="PropertiesChanged">
      <arg name="interface_name" type="s"/>
      <arg name="changed_properties" type="a{sv}"/>
      <arg name="invalidated_properties" type="as"/>
    </signal>
  </interface>
  <interface name="org.freedesktop.DBus.Introspectable">
    <method name="Introspect">
      <arg name="xml_data" type="s" direction="out"/>
    </method>
  </interface>
  <interface name="org.freedesktop.DBus.Peer">
    <method name="Ping"/>
    <method name="GetMachineId">
      <arg name="machine_uuid" type="s" direction="out"/>
    </method>
  </interface>
)";

// The object's description: the shipped interface, then the others.
std::string introspection() {
    // The shipped text has a node wrapper of its own, so only the part from its first interface
    // element up to the closing node tag is kept and set inside a new wrapper with the others.
    // Both markers must be present: without an interface element, substr throws std::out_of_range.
    std::string_view shipped = controlInterfaceXml;
    std::size_t from = shipped.find("<interface");
    std::size_t to = shipped.rfind("</node>");
    return "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection "
           "1.0//EN\"\n \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n"
           "<node>\n  " +
           std::string(shipped.substr(from, to - from)) + otherInterfaces + "</node>\n";
}

DBus::Variant toBus(const BusValue& value) {
    return std::visit([](const auto& plain) { return DBus::Variant(plain); }, value);
}

// The argument as the control takes it; absent for a type the interface never uses.
std::optional<BusValue> fromBus(const DBus::Variant& value) {
    // The held type must be exactly one of these five; nothing is widened or converted. The
    // compile-time branch keeps the BusValue conversion from being built for the other
    // alternatives, which yield no value and make answer() refuse the whole call.
    return std::visit(
        [](const auto& held) -> std::optional<BusValue> {
            using T = std::decay_t<decltype(held)>;
            if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::uint32_t> ||
                          std::is_same_v<T, std::int64_t> || std::is_same_v<T, double> ||
                          std::is_same_v<T, std::string>)
                return BusValue(held);
            else
                return std::nullopt;
        },
        value);
}

DBus::Dict toBus(const BusProperties& properties) {
    DBus::Dict dict;
    for (const auto& [name, value] : properties)
        dict[name] = toBus(value);
    return dict;
}

// Takes the short name: "UnknownProperty" goes out as org.freedesktop.DBus.Error.UnknownProperty.
DBus::Error error(const char* name, std::string message) {
    return {std::string("org.freedesktop.DBus.Error.") + name, std::move(message)};
}

} // namespace

const char* ControlService::interfaceXml() {
    return controlInterfaceXml;
}

ControlService::ControlService(DBus::Connection& bus, RemoteControl& control,
                               std::function<void()> activate)
    : bus_(bus), control_(control), activate_(std::move(activate)) {
    // Every message to the object, dispatched by hand: the introspection is the shipped text,
    // and each call is handed to the control as plain values.
    object_ = bus_.exportHandler(
        RemoteControl::objectPath,
        [this](DBus::Message& call, DBus::Message& reply) { return answer(call, reply); });
    // Asked for after the object is exported, so that a client that sees the name appear finds
    // something to call. The callback gets no error when the name is granted, which sets ownsName_
    // to true.
    name_ = bus_.own(RemoteControl::busName,
                     [this](std::optional<DBus::Error> refused) { ownsName_ = !refused; });
    // The new values travel in the signal itself, so the last argument, the list of properties a
    // client would have to fetch again, stays empty.
    control_.onPropertiesChanged = [this](const BusProperties& changed) {
        bus_.emit(RemoteControl::objectPath, propertiesInterface, "PropertiesChanged",
                  std::string(RemoteControl::interfaceName), toBus(changed),
                  std::vector<std::string>());
    };
}

ControlService::~ControlService() {
    // The control is only referenced and may live on; a later change would otherwise call into a
    // destroyed service.
    control_.onPropertiesChanged = nullptr;
    // Giving the name back is how a client (a status bar's --follow) learns that we have gone.
    name_.reset();
    // Goes after the name, so the object is still exported for as long as the name is ours.
    object_.reset();
}

// An empty result means success, with whatever was appended to the reply; an error takes the
// reply's place. D-Bus lets a caller leave the interface out, so an empty one is accepted for
// Activate and for the control's methods.
std::optional<DBus::Error> ControlService::answer(DBus::Message& call, DBus::Message& reply) {
    std::string interface = call.interface(), member = call.member();
    if (interface == "org.freedesktop.DBus.Introspectable" && member == "Introspect") {
        reply.append(introspection());
        return std::nullopt;
    }
    if (interface == propertiesInterface) return properties(call, reply);
    // Tested before the control's interface, so an Activate without an interface opens the window,
    // while one sent to the control's interface goes on to the control.
    if (member == "Activate" && (interface == applicationInterface || interface.empty())) {
        if (activate_) activate_();
        return std::nullopt;
    }
    if (interface != RemoteControl::interfaceName && !interface.empty())
        return error("UnknownInterface", "no interface " + interface + " here");
    std::optional<std::vector<DBus::Variant>> values = call.readAll();
    bool readable = values.has_value();
    std::vector<BusValue> arguments;
    for (const DBus::Variant& value : values.value_or(std::vector<DBus::Variant>{})) {
        std::optional<BusValue> plain = fromBus(value);
        // The first unsupported argument clears the flag and ends the loop. With three arguments
        // of which the second is unsupported, one has been collected, but the check below returns
        // before the control sees it.
        if (!(readable = plain.has_value())) break;
        arguments.push_back(std::move(*plain));
    }
    if (!readable)
        return DBus::Error{invalidArgs,
                           member + " takes no arguments of the types '" + call.signature() + "'"};
    // A result that holds something is the control's error; an empty one is success, and the reply
    // then carries no values.
    if (BusResult result = control_.call(member, arguments))
        return DBus::Error{result->name, result->message};
    return std::nullopt;
}

std::optional<DBus::Error> ControlService::properties(DBus::Message& call, DBus::Message& reply) {
    std::string member = call.member(), signature = call.signature();
    std::string interface, name;
    bool read = call.read(interface);
    // An empty interface name counts as the control's. For a foreign one, GetAll gives an empty
    // dictionary, while Get finds nothing and reports an unknown property.
    bool ours = interface == RemoteControl::interfaceName || interface.empty();
    if (member == "GetAll" && read && signature == "s") {
        // org.zelvane.Zelvane has none.
        reply.append(ours ? toBus(busProperties(control_.state())) : DBus::Dict());
        return std::nullopt;
    }
    // Reads continue where the last one stopped: the interface was taken above, so this one yields
    // the property's name.
    if (member == "Get" && signature == "ss" && read && call.read(name)) {
        for (const auto& [known, value] : busProperties(control_.state()))
            if (ours && name == known) {
                reply.append(toBus(value));
                return std::nullopt;
            }
        return error("UnknownProperty", "no property " + name + " in " + interface);
    }
    if (member == "Set" && signature == "ssv")
        return error("PropertyReadOnly", "the properties of " + interface + " are read-only");
    return error("InvalidArgs", member + " was called with other arguments");
}

} // namespace zelvane
