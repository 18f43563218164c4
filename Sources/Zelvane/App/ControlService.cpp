#include "ControlService.hpp"

#include "ControlInterface.hpp"

#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QVariantMap>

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

QVariant toQt(const BusValue& value) {
    return std::visit(
        [](const auto& plain) -> QVariant {
            using Plain = std::decay_t<decltype(plain)>;
            if constexpr (std::is_same_v<Plain, std::string>)
                return QString::fromStdString(plain);
            else if constexpr (std::is_same_v<Plain, std::uint32_t>)
                return QVariant::fromValue(uint(plain));
            else if constexpr (std::is_same_v<Plain, std::int64_t>)
                return QVariant::fromValue(qlonglong(plain));
            else
                return QVariant::fromValue(plain);
        },
        value);
}

// The argument as the control takes it; absent for a type the interface never uses.
std::optional<BusValue> fromQt(const QVariant& value) {
    switch (value.metaType().id()) {
    case QMetaType::Bool:
        return value.toBool();
    case QMetaType::UInt:
        return std::uint32_t(value.toUInt());
    case QMetaType::LongLong:
        return std::int64_t(value.toLongLong());
    case QMetaType::Double:
        return value.toDouble();
    case QMetaType::QString:
        return value.toString().toStdString();
    default:
        return std::nullopt;
    }
}

QVariantMap toQt(const BusProperties& properties) {
    QVariantMap map;
    for (const auto& [name, value] : properties)
        map[QString::fromStdString(name)] = toQt(value);
    return map;
}

} // namespace

// Every message to the object path, dispatched by hand: the introspection is the shipped text,
// and each call is handed to the control as plain values.
class ControlService::Object : public QDBusVirtualObject {
  public:
    Object(RemoteControl& control, std::function<void()> activate)
        : control_(control), activate_(std::move(activate)) {}

    QString introspect(const QString&) const override {
        QString shipped = ControlService::interfaceXml();
        qsizetype from = shipped.indexOf("<interface");
        qsizetype to = shipped.lastIndexOf("</node>");
        return "  " + shipped.mid(from, to - from) + otherInterfaces;
    }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& bus) override {
        if (message.type() != QDBusMessage::MethodCallMessage) return false;
        QString interface = message.interface(), member = message.member();
        QDBusMessage reply;
        if (interface == "org.freedesktop.DBus.Introspectable" && member == "Introspect") {
            reply = message.createReply(introspection());
        } else if (interface == "org.freedesktop.DBus.Peer") {
            reply = member == "GetMachineId"
                        ? message.createReply(QString(QDBusConnection::localMachineId()))
                        : message.createReply();
        } else if (interface == propertiesInterface) {
            reply = properties(message);
        } else if (member == "Activate" &&
                   (interface == applicationInterface || interface.isEmpty())) {
            if (activate_) activate_();
            reply = message.createReply();
        } else if (interface == RemoteControl::interfaceName || interface.isEmpty()) {
            reply = call(message);
        } else {
            reply = message.createErrorReply("org.freedesktop.DBus.Error.UnknownInterface",
                                             "no interface " + interface + " here");
        }
        if (message.isReplyRequired()) bus.send(reply);
        return true;
    }

  private:
    QString introspection() const {
        return "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection "
               "1.0//EN\"\n \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n"
               "<node>\n" +
               introspect({}) + "</node>\n";
    }

    QDBusMessage call(const QDBusMessage& message) {
        std::vector<BusValue> arguments;
        for (const QVariant& argument : message.arguments()) {
            auto plain = fromQt(argument);
            if (!plain)
                return message.createErrorReply(invalidArgs, message.member() +
                                                                 " takes no argument of type " +
                                                                 argument.typeName());
            arguments.push_back(std::move(*plain));
        }
        BusResult result = control_.call(message.member().toStdString(), arguments);
        if (!result) return message.createReply();
        return message.createErrorReply(QString::fromStdString(result->name),
                                        QString::fromStdString(result->message));
    }

    QDBusMessage properties(const QDBusMessage& message) {
        QVariantList arguments = message.arguments();
        QString member = message.member();
        QString interface = arguments.value(0).toString();
        bool ours = interface == RemoteControl::interfaceName;
        if (member == "GetAll" && arguments.size() == 1)
            return message.createReply(ours || interface.isEmpty()
                                           ? toQt(busProperties(control_.state()))
                                           : QVariantMap()); // org.zelvane.Zelvane has none
        if (member == "Get" && arguments.size() == 2) {
            QString name = arguments[1].toString();
            for (const auto& [known, value] : busProperties(control_.state()))
                if ((ours || interface.isEmpty()) && name == QString::fromStdString(known))
                    return message.createReply(QVariant::fromValue(QDBusVariant(toQt(value))));
            return message.createErrorReply("org.freedesktop.DBus.Error.UnknownProperty",
                                            "no property " + name + " in " + interface);
        }
        if (member == "Set" && arguments.size() == 3)
            return message.createErrorReply("org.freedesktop.DBus.Error.PropertyReadOnly",
                                            "the properties of " + interface + " are read-only");
        return message.createErrorReply(invalidArgs, member + " was called with other arguments");
    }

    RemoteControl& control_;
    std::function<void()> activate_;
};

const char* ControlService::interfaceXml() {
    return controlInterfaceXml;
}

ControlService::ControlService(QDBusConnection bus, RemoteControl& control,
                               std::function<void()> activate)
    : bus_(bus), control_(control),
      object_(std::make_unique<Object>(control, std::move(activate))) {
    bus_.registerVirtualObject(RemoteControl::objectPath, object_.get());
    ownsName_ = bus_.registerService(RemoteControl::busName);
    control_.onPropertiesChanged = [this](const BusProperties& changed) {
        QDBusMessage signal = QDBusMessage::createSignal(RemoteControl::objectPath,
                                                         propertiesInterface, "PropertiesChanged");
        signal << QString(RemoteControl::interfaceName) << toQt(changed) << QStringList();
        bus_.send(signal);
    };
}

ControlService::~ControlService() {
    control_.onPropertiesChanged = nullptr;
    // Giving the name back is how a client (a status bar's --follow) learns that we have gone.
    bus_.unregisterService(RemoteControl::busName);
    bus_.unregisterObject(RemoteControl::objectPath);
}

} // namespace zelvane
