#pragma once

#include "DBus.hpp"
#include "LocationManager.hpp"

#include <string>

namespace zelvane {

// GeoClue2 on the system bus: one-shot requests at city accuracy, asynchronous throughout.
// The permission is unknown until the first request, granted once a client was started,
// denied when refused, absent when GeoClue is not there.
class GeoClueLocation : public LocationManager {
  public:
    explicit GeoClueLocation(DBus::Connection& system);
    ~GeoClueLocation() override;

    void observe(Callbacks callbacks) override { callbacks_ = std::move(callbacks); }
    LocationPermission permission() override { return permission_; }
    void requestLocation() override;
    void openLocationSettings() override;

  private:
    void start();
    void locationUpdated(DBus::Message& signal);
    void failed(const DBus::Message& error);
    void setPermission(LocationPermission permission);
    DBus::Message client(const std::string& member);

    DBus::Connection& bus_;
    Callbacks callbacks_;
    LocationPermission permission_ = LocationPermission::unknown;
    std::string client_;
    bool requesting_ = false;
    Handle updates_;
    // The pending replies: none arrives after the driver has gone.
    Handle request_, fix_;
};

} // namespace zelvane
