/*
 * Gets one position per request from GeoClue through a chain of asynchronous D-Bus steps:
 * GetClient, the client's properties, Start, then a read of the location object that
 * LocationUpdated names. requesting_ spans the chain, so requests made meanwhile are dropped, and
 * client_ is kept so that later requests begin at Start. Errors of GetClient, Start and the read
 * end in failed(), which either changes the permission or reports a message.
 */
#include "GeoClueLocation.hpp"

#include "Process.hpp"
#include "SunCalc.hpp"

namespace zelvane {

namespace {

const std::string geoclue = "org.freedesktop.GeoClue2";
const std::string clientInterface = "org.freedesktop.GeoClue2.Client";

} // namespace

GeoClueLocation::GeoClueLocation(DBus::Connection& system) : bus_(system) {
    // Without a bus the permission is absent from the start, so requestLocation returns before it
    // makes a call.
    if (!bus_.connected()) permission_ = LocationPermission::absent;
}

GeoClueLocation::~GeoClueLocation() = default;

void GeoClueLocation::openLocationSettings() {
    startDetached({"gnome-control-center", "location"}); // absent elsewhere: nothing to open
}

void GeoClueLocation::setPermission(LocationPermission permission) {
    if (permission == permission_) return;
    // Stored before the callback, because the listener reads permission() and may call
    // requestLocation from inside it.
    permission_ = permission;
    if (callbacks_.permissionChanged) callbacks_.permissionChanged();
}

DBus::Message GeoClueLocation::client(const std::string& member) {
    return bus_.method(geoclue, client_, clientInterface, member);
}

void GeoClueLocation::requestLocation() {
    if (requesting_ || permission_ == LocationPermission::absent ||
        permission_ == LocationPermission::denied)
        return;
    requesting_ = true;
    if (!client_.empty()) return start();
    request_ = bus_.call(
        bus_.method(geoclue, "/org/freedesktop/GeoClue2/Manager",
                    "org.freedesktop.GeoClue2.Manager", "GetClient"),
        [this](DBus::Message& reply) {
            DBus::ObjectPath path;
            if (reply.error() || !reply.read(path)) return failed(reply);
            client_ = path.path;
            // Subscribed before Start is sent, so the first update finds a listener; the
            // subscription stays for later requests on the same client.
            updates_ =
                bus_.subscribeOwner({geoclue, client_, clientInterface, "LocationUpdated", ""},
                                    [this](DBus::Message& m) { locationUpdated(m); });
            auto set = [this](const std::string& name, DBus::Variant value) {
                return bus_.method(geoclue, client_, "org.freedesktop.DBus.Properties", "Set")
                    .append(clientInterface, name, value);
            };
            // The desktop entry's name, by which the desktop asks the user and
            // keeps the answer.
            bus_.send(set("DesktopId", std::string("org.zelvane.Zelvane")));
            // Accuracy level 4: city.
            request_ = bus_.call(set("RequestedAccuracyLevel", std::uint32_t(4)),
                                 [this](DBus::Message&) { start(); });
        });
}

void GeoClueLocation::start() {
    request_ = bus_.call(client("Start"), [this](DBus::Message& reply) {
        if (reply.error()) return failed(reply);
        // LocationService answers this change with another request, which returns early while
        // requesting_ is set.
        setPermission(LocationPermission::granted); // the client was started
    });
}

void GeoClueLocation::locationUpdated(DBus::Message& signal) {
    DBus::ObjectPath before, location;
    // The signal carries the old and the new location's path; only the new object is read.
    if (!signal.read(before, location)) return;
    fix_ =
        bus_.call(bus_.method(geoclue, location.path, "org.freedesktop.DBus.Properties", "GetAll")
                      .append(std::string("org.freedesktop.GeoClue2.Location")),
                  [this](DBus::Message& reply) {
                      // One-shot: stop after the first fix.
                      bus_.send(client("Stop"));
                      // Cleared before the reply is checked, so an answer without a usable place
                      // still allows a new request.
                      requesting_ = false;
                      DBus::Dict properties;
                      if (reply.error() || !reply.read(properties)) return failed(reply);
                      auto number = [&](const char* name) -> std::optional<double> {
                          auto found = properties.find(name);
                          if (found == properties.end()) return std::nullopt;
                          return DBus::number(found->second);
                      };
                      auto latitude = number("Latitude"), longitude = number("Longitude");
                      // An answer without both is no place (not the point at 0, 0).
                      if (!latitude || !longitude || !onTheEarth(*latitude, *longitude)) return;
                      if (callbacks_.located) callbacks_.located({*latitude, *longitude});
                  });
}

void GeoClueLocation::failed(const DBus::Message& reply) {
    requesting_ = false;
    // A reply that is no error but could not be read comes here too, such as a GetClient answer
    // without an object path; the error made for it matches none of the names below and goes to
    // callbacks_.failed.
    DBus::Error error = reply.error().value_or(
        DBus::Error{"org.freedesktop.DBus.Error.InvalidSignature", "an answer of another type"});
    if (error.name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
        error.name == "org.freedesktop.DBus.Error.NameHasNoOwner") {
        setPermission(LocationPermission::absent); // no location service on this machine
        return;
    }
    if (error.name == "org.freedesktop.DBus.Error.AccessDenied") {
        setPermission(LocationPermission::denied);
        return;
    }
    // Other errors leave the permission as it was, so a later request may try again.
    if (callbacks_.failed) callbacks_.failed(error.message);
}

} // namespace zelvane
