#pragma once

#include "Platform/LoginService.hpp"

#include <filesystem>

namespace zelvane {

// Opening at login as an XDG autostart entry, $XDG_CONFIG_HOME/autostart/zelvane.desktop,
// that starts the given executable. It needs no approval.
class XdgAutostart : public LoginService {
  public:
    explicit XdgAutostart(std::filesystem::path executable);

    static std::filesystem::path entryPath();

    LoginStatus status() override;
    std::optional<std::string> registerItem() override;
    std::optional<std::string> unregisterItem() override;
    void openLoginItemsSettings() override {}

  private:
    std::filesystem::path executable_;
};

} // namespace zelvane
