#pragma once

#include <string>
#include <vector>

namespace zelvane {

enum class AuthorizationStatus {
    notDetermined = 0,
    restricted = 1,
    denied = 2,
    authorizedAlways = 3,
    authorizedWhenInUse = 4,
};

struct Location {
    double latitude = 0, longitude = 0; // degrees north and east
};

class LocationDelegate {
  public:
    virtual ~LocationDelegate() = default;
    virtual void didChangeAuthorization() = 0;
    virtual void didUpdateLocations(const std::vector<Location>& locations) = 0;
    virtual void didFail(const std::string& description) = 0;
};

// The platform's location service; callbacks arrive on the main thread.
class LocationManager {
  public:
    virtual ~LocationManager() = default;
    virtual void setDelegate(LocationDelegate* delegate) = 0;
    virtual AuthorizationStatus authorizationStatus() = 0;
    virtual bool locationServicesEnabled() = 0;
    virtual void requestWhenInUseAuthorization() = 0;
    // One location at city accuracy, delivered once.
    virtual void requestLocation() = 0;
    virtual void openPrivacySettings() = 0;
};

} // namespace zelvane
