#pragma once

#include "Calendar.hpp"
#include "Platform/AppearanceDriver.hpp"
#include "Platform/KeyboardClient.hpp"
#include "Platform/Linux/CommandAppearance.hpp"
#include "Platform/LocationManager.hpp"
#include "Platform/SystemEvents.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <ctime>
#include <functional>
#include <limits>
#include <memory>
#include <optional>

class QSocketNotifier;
class QTimer;
class QFileSystemWatcher;

namespace zelvane {

// Hands every matching D-Bus signal to a function.
class SignalRelay : public QObject {
    Q_OBJECT
  public:
    SignalRelay(QDBusConnection bus, const QString& service, const QString& path,
                const QString& interface, const QString& name,
                std::function<void(const QDBusMessage&)> received);
  public Q_SLOTS:
    void received(const QDBusMessage& message);

  private:
    std::function<void(const QDBusMessage&)> function_;
};

// Sleep and wake from logind, screen sleep from the session's screensaver, clock changes from
// a timerfd, the day change from a timer at the next local midnight, and zone changes from
// /etc/localtime and timedate1. A bus that is absent leaves its sources silent.
class LinuxSystemEvents : public SystemEvents {
  public:
    // `clockWatchAt` (seconds since 1970) is when the clock-change timer would expire: so far
    // ahead that only a change of the clock ends it, unless the clock runs at a faked speed.
    LinuxSystemEvents(QDBusConnection system, QDBusConnection session,
                      std::function<Calendar()> calendar = Calendar::current,
                      std::time_t clockWatchAt = std::numeric_limits<std::time_t>::max() / 2);
    ~LinuxSystemEvents() override;
    void observe(Handlers handlers) override;
    // How often the clock-change timer was armed (for tests).
    int clockWatchArmings() const { return clockWatchArmings_; }

  private:
    void armClockWatch();
    void armMidnight();
    void zoneMayHaveChanged();

    QDBusConnection system_, session_;
    std::function<Calendar()> calendar_;
    Handlers handlers_;
    std::vector<std::unique_ptr<SignalRelay>> relays_;
    int clockFd_ = -1;
    std::time_t clockWatchAt_;
    int clockWatchArmings_ = 0;
    int clockBackoffMs_ = 0; // after expiries without a change, each waits longer
    std::unique_ptr<QSocketNotifier> clockNotifier_;
    std::unique_ptr<QTimer> midnight_;
    std::unique_ptr<QFileSystemWatcher> zoneFiles_;
    std::string zone_;
};

// UPower's keyboard backlight on the system bus, brightness as a fraction of its maximum.
// Linux has no automatic keyboard brightness: those methods are missing.
class UPowerKeyboard : public KeyboardClient {
  public:
    explicit UPowerKeyboard(QDBusConnection system);
    ~UPowerKeyboard() override;

    std::optional<std::vector<std::uint64_t>> keyboardIDs() override;
    std::optional<float> brightness(std::uint64_t keyboard) override;
    std::optional<bool> setBrightness(float level, std::uint64_t keyboard) override;
    std::optional<bool> isAutoBrightnessEnabled(std::uint64_t) override { return std::nullopt; }
    bool enableAutoBrightness(bool, std::uint64_t) override { return false; }

  private:
    QDBusConnection bus_;
    int maximum_ = 0;
    int current_ = 0;
    std::unique_ptr<SignalRelay> changed_;
};

// The desktop portal's color-scheme when a portal answers (1 means dark), GSettings through
// the gsettings command otherwise and for switching.
class PortalAppearance : public CommandAppearance {
  public:
    PortalAppearance(RunLoop& runLoop, QDBusConnection session)
        : CommandAppearance(runLoop), session_(std::move(session)) {}
    void lookUpFunctions(std::function<void(Functions)> done) override;

  private:
    // Absent when no portal answers.
    void readPortal(std::function<void(std::optional<bool>)> done);
    QDBusConnection session_;
    QObject replies_; // the context of every pending reply: none arrives after the driver has gone
};

// GeoClue2 on the system bus: one-shot requests at city accuracy, asynchronous throughout.
// Not determined until the first request, authorized once a client is granted, denied when
// refused; services are off when GeoClue is absent.
class GeoClueLocation : public LocationManager {
  public:
    explicit GeoClueLocation(QDBusConnection system);
    ~GeoClueLocation() override;

    void setDelegate(LocationDelegate* delegate) override { delegate_ = delegate; }
    AuthorizationStatus authorizationStatus() override { return status_; }
    bool locationServicesEnabled() override;
    void requestWhenInUseAuthorization() override { request(); }
    void requestLocation() override { request(); }
    void openPrivacySettings() override;

  private:
    void request();
    void start(const QString& client);
    void locationUpdated(const QDBusMessage& message);
    void failed(const QDBusMessage& error);
    void setStatus(AuthorizationStatus status);

    QDBusConnection bus_;
    LocationDelegate* delegate_ = nullptr;
    AuthorizationStatus status_ = AuthorizationStatus::notDetermined;
    QString client_;
    bool requesting_ = false;
    std::unique_ptr<SignalRelay> updates_;
    QObject replies_; // the context of every pending reply: none arrives after the driver has gone
};

} // namespace zelvane
