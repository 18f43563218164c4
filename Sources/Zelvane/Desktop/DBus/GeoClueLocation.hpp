#pragma once

#include "Bus.hpp"
#include "LocationManager.hpp"

#include <QDBusConnection>
#include <QObject>
#include <memory>

namespace zelvane {

// GeoClue2 on the system bus: one-shot requests at city accuracy, asynchronous throughout.
// The permission is unknown until the first request, granted once a client was started,
// denied when refused, absent when GeoClue is not there.
class GeoClueLocation : public LocationManager {
  public:
    explicit GeoClueLocation(QDBusConnection system);
    ~GeoClueLocation() override;

    void observe(Callbacks callbacks) override { callbacks_ = std::move(callbacks); }
    LocationPermission permission() override { return permission_; }
    void requestLocation() override;
    void openLocationSettings() override;

  private:
    void start(const QString& client);
    void locationUpdated(const QDBusMessage& message);
    void failed(const QDBusMessage& error);
    void setPermission(LocationPermission permission);

    QDBusConnection bus_;
    Callbacks callbacks_;
    LocationPermission permission_ = LocationPermission::unknown;
    QString client_;
    bool requesting_ = false;
    std::unique_ptr<Bus::SignalRelay> updates_;
    QObject replies_; // the context of every pending reply: none arrives after the driver has gone
};

} // namespace zelvane
