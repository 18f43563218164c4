#include "GeoClueLocation.hpp"

#include "Process.hpp"
#include "SunCalc.hpp"

#include <QDBusArgument>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QVariantMap>

namespace zelvane {

namespace {

const QString geoclue = "org.freedesktop.GeoClue2";
const QString clientInterface = "org.freedesktop.GeoClue2.Client";

QDBusMessage propertySet(const QString& path, const QString& interface, const QString& name,
                         const QVariant& value) {
    return Bus::method(geoclue, path, "org.freedesktop.DBus.Properties", "Set",
                       {interface, name, QVariant::fromValue(QDBusVariant(value))});
}

} // namespace

GeoClueLocation::GeoClueLocation(QDBusConnection system) : bus_(std::move(system)) {
    if (!bus_.isConnected()) permission_ = LocationPermission::absent;
}

GeoClueLocation::~GeoClueLocation() = default;

void GeoClueLocation::openLocationSettings() {
    startDetached({"gnome-control-center", "location"}); // absent elsewhere: nothing to open
}

void GeoClueLocation::setPermission(LocationPermission permission) {
    if (permission == permission_) return;
    permission_ = permission;
    if (callbacks_.permissionChanged) callbacks_.permissionChanged();
}

void GeoClueLocation::requestLocation() {
    if (requesting_ || permission_ == LocationPermission::absent ||
        permission_ == LocationPermission::denied)
        return;
    requesting_ = true;
    if (!client_.isEmpty()) return start(client_);
    Bus::callAsync(
        bus_,
        Bus::method(geoclue, "/org/freedesktop/GeoClue2/Manager",
                    "org.freedesktop.GeoClue2.Manager", "GetClient"),
        &replies_, [this](const QDBusMessage& reply) {
            if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
                return failed(reply);
            client_ = reply.arguments().first().value<QDBusObjectPath>().path();
            updates_ = Bus::subscribe(bus_, geoclue, client_, clientInterface, "LocationUpdated",
                                      [this](const QDBusMessage& m) { locationUpdated(m); });
            // The desktop entry's name, by which the desktop asks the user and keeps the answer.
            Bus::callAsync(bus_, propertySet(client_, clientInterface, "DesktopId",
                                             QString("org.zelvane.Zelvane")));
            // Accuracy level 4: city.
            Bus::callAsync(bus_,
                           propertySet(client_, clientInterface, "RequestedAccuracyLevel", 4u),
                           &replies_, [this](const QDBusMessage&) { start(client_); });
        });
}

void GeoClueLocation::start(const QString& client) {
    Bus::callAsync(bus_, Bus::method(geoclue, client, clientInterface, "Start"), &replies_,
                   [this](const QDBusMessage& reply) {
                       if (reply.type() != QDBusMessage::ReplyMessage) return failed(reply);
                       setPermission(LocationPermission::granted); // the client was started
                   });
}

void GeoClueLocation::locationUpdated(const QDBusMessage& message) {
    if (message.arguments().size() < 2) return;
    QString location = message.arguments()[1].value<QDBusObjectPath>().path();
    Bus::callAsync(
        bus_,
        Bus::method(geoclue, location, "org.freedesktop.DBus.Properties", "GetAll",
                    {QString("org.freedesktop.GeoClue2.Location")}),
        &replies_, [this](const QDBusMessage& reply) {
            // One-shot: stop after the first fix.
            Bus::callAsync(bus_, Bus::method(geoclue, client_, clientInterface, "Stop"));
            requesting_ = false;
            if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
                return failed(reply);
            QVariantMap properties = qdbus_cast<QVariantMap>(reply.arguments().first());
            bool hasLatitude = false, hasLongitude = false;
            Location place{properties.value("Latitude").toDouble(&hasLatitude),
                           properties.value("Longitude").toDouble(&hasLongitude)};
            // An answer without both is no place (not the point at 0, 0).
            if (!hasLatitude || !hasLongitude || !onTheEarth(place.latitude, place.longitude))
                return;
            if (callbacks_.located) callbacks_.located(place);
        });
}

void GeoClueLocation::failed(const QDBusMessage& error) {
    requesting_ = false;
    QString name = error.errorName();
    if (name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
        name == "org.freedesktop.DBus.Error.NameHasNoOwner") {
        setPermission(LocationPermission::absent); // no location service on this machine
        return;
    }
    if (name == "org.freedesktop.DBus.Error.AccessDenied") {
        setPermission(LocationPermission::denied);
        return;
    }
    if (callbacks_.failed) callbacks_.failed(error.errorMessage().toStdString());
}

} // namespace zelvane
