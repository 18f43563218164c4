#pragma once

#include "LocationManager.hpp"

#include <functional>

namespace zelvane {

// Between the location manager and the engine: asks for a location when one may be had, and
// passes on the places that lie on the Earth.
class LocationService {
  public:
    explicit LocationService(LocationManager& manager);
    ~LocationService();
    LocationService(const LocationService&) = delete;
    LocationService& operator=(const LocationService&) = delete;

    LocationManager& manager() const { return manager_; }
    std::function<void(const Location&)> onLocation;
    std::function<void()> onPermissionChange;

    // Asks for one location unless the service is denied or absent.
    void applyRequestRule();

  private:
    void permissionChanged();
    void located(const Location& place);

    LocationManager& manager_;
};

} // namespace zelvane
