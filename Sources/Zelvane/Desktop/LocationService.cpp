#include "LocationService.hpp"

#include "Log.hpp"
#include "SunCalc.hpp"

namespace zelvane {

LocationService::LocationService(LocationManager& manager) : manager_(manager) {
    // The manager outlives this service, which stops the callbacks when it goes.
    manager_.observe(
        {[this] { permissionChanged(); }, [this](const Location& place) { located(place); },
         [](const std::string& description) { Log::say("location failed: " + description); }});
}

LocationService::~LocationService() {
    manager_.observe({});
}

void LocationService::applyRequestRule() {
    LocationPermission permission = manager_.permission();
    if (permission == LocationPermission::unknown || permission == LocationPermission::granted)
        manager_.requestLocation();
}

void LocationService::permissionChanged() {
    if (onPermissionChange) onPermissionChange();
    if (manager_.permission() == LocationPermission::granted) manager_.requestLocation();
}

void LocationService::located(const Location& place) {
    // A place off the Earth (or not a number) is no fix at all.
    if (!onLocation || !onTheEarth(place.latitude, place.longitude)) return;
    onLocation(place);
}

} // namespace zelvane
