#pragma once

#include "Autostart.hpp"

#include <filesystem>
#include <optional>

namespace zelvane {

// Opening at login as an XDG autostart entry, $XDG_CONFIG_HOME/autostart/zelvane.desktop,
// that starts the given executable by its path. Without one (a copy in a build tree, whose
// path may go away) nothing is written; an entry already there is still read.
class XdgAutostart : public Autostart {
  public:
    explicit XdgAutostart(std::optional<std::filesystem::path> executable);

    static std::filesystem::path entryPath();

    bool usable() override { return executable_.has_value(); }
    // An entry that is hidden, or whose program is gone, opens nothing: it reads as off.
    bool enabled() override;
    std::optional<std::string> enable() override;
    std::optional<std::string> disable() override;

  private:
    std::optional<std::filesystem::path> executable_;
};

} // namespace zelvane
