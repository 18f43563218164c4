#pragma once

#include "DBus.hpp"

#include <functional>
#include <vector>

namespace zelvane {

// Follows the desktops' night lights on the session bus: `namesChanged` when GNOME's colour
// plugin or KWin comes, goes or restarts (NameOwnerChanged), `propertiesChanged` when one says
// something new of its night light (PropertiesChanged: a pause, what it shows). On the
// program's own connection: no GLib on a desktop without a night light.
class DesktopWatch {
  public:
    DesktopWatch(DBus::Connection& session, std::function<void()> namesChanged,
                 std::function<void()> propertiesChanged);
    DesktopWatch(const DesktopWatch&) = delete;
    DesktopWatch& operator=(const DesktopWatch&) = delete;

    // False without a session bus.
    bool watching() const { return watching_; }

  private:
    std::function<void()> namesChanged_, propertiesChanged_;
    bool watching_;
    std::vector<Handle> subscriptions_;
};

} // namespace zelvane
