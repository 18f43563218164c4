#pragma once

#include <optional>
#include <string>

namespace zelvane {

// Opening the program when the user logs in (an XDG autostart entry on Linux).
class Autostart {
  public:
    virtual ~Autostart() = default;
    // Whether this copy can open at login at all (on Linux only an installed copy, whose path
    // stays put).
    virtual bool usable() { return true; }
    virtual bool enabled() = 0;
    // Each answers the failure's description, nothing when it took.
    virtual std::optional<std::string> enable() = 0;
    virtual std::optional<std::string> disable() = 0;
};

} // namespace zelvane
