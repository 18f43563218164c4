#pragma once

#include <functional>

namespace zelvane {

// Where a display-off or display-on was heard.
enum class DisplaySource {
    sleep,          // the machine going to sleep and waking
    screenSaver,    // the session's screensaver becoming active and inactive
    lock,           // the session being locked and unlocked
    x11ScreenSaver, // the X server's own screen saver
    displayPower,   // the display's power state, polled
};

// A source of display-off (`on` false) and display-on events, delivered on the main thread.
class DisplayActivity {
  public:
    virtual ~DisplayActivity() = default;
    // Replaces the listener; an empty one stops the events.
    virtual void observe(std::function<void(DisplaySource source, bool on)> changed) = 0;
};

} // namespace zelvane
