#pragma once

#include "RunLoop.hpp"

#include <functional>
#include <memory>

namespace zelvane {

// Follows the desktops' night lights on the session bus: `namesChanged` when GNOME's colour
// plugin or KWin comes, goes or restarts (NameOwnerChanged), `propertiesChanged` when one says
// something new of its night light (PropertiesChanged: a pause, what it shows). A connection of
// its own (sd-bus), whose descriptor the run loop watches: no toolkit's loop, and no GLib on a
// desktop without a night light.
class DesktopWatch {
  public:
    DesktopWatch(RunLoop& runLoop, std::function<void()> namesChanged,
                 std::function<void()> propertiesChanged);
    ~DesktopWatch();
    DesktopWatch(const DesktopWatch&) = delete;
    DesktopWatch& operator=(const DesktopWatch&) = delete;

    // False without a session bus.
    bool watching() const;
    // The descriptor that becomes readable when a signal waits, and the call that hands the
    // waiting signals to the callbacks (for a caller that polls it itself).
    int descriptor() const;
    void dispatch();

    struct State;

  private:
    std::unique_ptr<State> state_;
};

} // namespace zelvane
