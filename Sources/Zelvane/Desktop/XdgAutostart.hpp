#pragma once

#include "Autostart.hpp"

#include <filesystem>

namespace zelvane {

// Opening at login as an XDG autostart entry, $XDG_CONFIG_HOME/autostart/zelvane.desktop,
// that starts the given executable.
class XdgAutostart : public Autostart {
  public:
    explicit XdgAutostart(std::filesystem::path executable);

    static std::filesystem::path entryPath();

    bool enabled() override;
    std::optional<std::string> enable() override;
    std::optional<std::string> disable() override;

  private:
    std::filesystem::path executable_;
};

} // namespace zelvane
