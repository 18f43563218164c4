#pragma once

#include "Platform/AppearanceDriver.hpp"

namespace zelvane {

// The desktop's colour scheme through GSettings (org.gnome.desktop.interface color-scheme),
// by the gsettings command. Without it, the desktop reads as light and nothing is switched.
class CommandAppearance : public AppearanceDriver {
  public:
    Functions lookUpFunctions() override { return {}; }
    bool preferenceSaysDark() override;
    bool runFallback(bool dark) override;

    // Without a graphical session there is no desktop appearance of the user's to read or
    // switch: everything reads as light and nothing is run.
    void setDesktopPresent(bool present) { desktopPresent_ = present; }

  protected:
    bool desktopPresent_ = true;
};

} // namespace zelvane
