#pragma once

#include "GSettingsAppearance.hpp"

#include <QDBusConnection>
#include <QObject>
#include <functional>
#include <optional>

namespace zelvane {

// The desktop portal's color-scheme when a portal answers (1 means dark), GSettings through
// the gsettings command otherwise and for switching.
class PortalAppearance : public GSettingsAppearance {
  public:
    PortalAppearance(RunLoop& runLoop, QDBusConnection session)
        : GSettingsAppearance(runLoop), session_(std::move(session)) {}
    void lookUpFunctions(std::function<void(Functions)> done) override;

  private:
    // Absent when no portal answers.
    void readPortal(std::function<void(std::optional<bool>)> done);
    QDBusConnection session_;
    QObject replies_; // the context of every pending reply: none arrives after the driver has gone
};

} // namespace zelvane
