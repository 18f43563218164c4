#pragma once

#include <functional>
#include <string>

namespace zelvane {

// What the location service lets this program do, as GeoClue answers.
enum class LocationPermission {
    unknown, // not asked yet
    granted, // a client was started
    denied,  // refused by the user or the agent
    absent,  // no location service on this machine
};

struct Location {
    double latitude = 0, longitude = 0; // degrees north and east
};

// The platform's location service (GeoClue on Linux); callbacks arrive on the main thread.
class LocationManager {
  public:
    struct Callbacks {
        std::function<void()> permissionChanged;
        std::function<void(const Location&)> located;
        std::function<void(const std::string& description)> failed;
    };

    virtual ~LocationManager() = default;
    // Replaces the callbacks; empty ones stop them.
    virtual void observe(Callbacks callbacks) = 0;
    virtual LocationPermission permission() = 0;
    // One location at city accuracy, delivered once; asks for the permission where it is
    // not known yet.
    virtual void requestLocation() = 0;
    // The desktop's location settings, where the user can grant what was denied.
    virtual void openLocationSettings() = 0;
};

} // namespace zelvane
