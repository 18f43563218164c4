#pragma once

#include "DBus.hpp"
#include "GSettingsAppearance.hpp"

#include <functional>
#include <map>
#include <optional>

namespace zelvane {

// The desktop portal's color-scheme when a portal answers (1 means dark), GSettings through
// the gsettings command otherwise and for switching.
class PortalAppearance : public GSettingsAppearance {
  public:
    PortalAppearance(RunLoop& runLoop, DBus::Connection& session)
        : GSettingsAppearance(runLoop), session_(session) {}
    void lookUpFunctions(std::function<void(Functions)> done) override;

  private:
    // Absent when no portal answers.
    void readPortal(std::function<void(std::optional<bool>)> done);
    DBus::Connection& session_;
    // The pending replies, by number: none arrives after the driver has gone.
    std::map<int, Handle> replies_;
    int lastReply_ = 0;
};

} // namespace zelvane
