#pragma once

#include "Platform/DisplayActivity.hpp"
#include "Platform/Linux/DBusServices.hpp"

#include <QDBusConnection>
#include <memory>
#include <vector>

namespace zelvane {

// Display-off and display-on from the buses: logind's PrepareForSleep (true is off), the
// session screensaver's ActiveChanged (freedesktop's and GNOME's; active is off) and the
// lock of our own logind session (its Lock and Unlock signals and its LockedHint). A bus that
// is absent leaves its sources silent.
class SessionActivity : public DisplayActivity {
  public:
    SessionActivity(QDBusConnection system, QDBusConnection session);
    ~SessionActivity() override;
    void observe(std::function<void(DisplaySource source, bool on)> changed) override;

  private:
    void watchSession(const QString& path);
    void report(DisplaySource source, bool on);

    QDBusConnection system_, session_;
    std::function<void(DisplaySource, bool)> changed_;
    std::vector<std::unique_ptr<SignalRelay>> relays_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace zelvane
