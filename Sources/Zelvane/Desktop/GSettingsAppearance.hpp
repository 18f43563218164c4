#pragma once

#include "AppearanceDriver.hpp"
#include "RunLoop.hpp"

#include <list>
#include <memory>
#include <string>
#include <vector>

namespace zelvane {

// The desktop's colour scheme through GSettings (org.gnome.desktop.interface color-scheme),
// by the gsettings command, run on a worker of the run loop. Without it, the desktop reads as
// light and nothing is switched.
class GSettingsAppearance : public AppearanceDriver {
  public:
    explicit GSettingsAppearance(RunLoop& runLoop) : runLoop_(runLoop) {}

    void lookUpFunctions(std::function<void(Functions)> done) override { done({}); }
    void preferenceSaysDark(Answer done) override;
    void runFallback(bool dark, Answer done) override;

    // Without a graphical session there is no desktop appearance of the user's to read or
    // switch: everything reads as light and nothing is run.
    void setDesktopPresent(bool present) { desktopPresent_ = present; }

  protected:
    bool desktopPresent_ = true;

  private:
    // Runs the command on a worker; `done` gets what `meaning` makes of its output (null when
    // it did not succeed) on the main thread, unless this driver has gone by then.
    void run(std::vector<std::string> arguments, bool (*meaning)(const std::string* output),
             Answer done);

    RunLoop& runLoop_;
    std::list<Handle> running_; // the commands not answered yet; none answers once it has gone
};

} // namespace zelvane
