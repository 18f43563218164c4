#pragma once

#include <optional>
#include <string>

namespace zelvane {

enum class LoginStatus { notRegistered = 0, enabled = 1, requiresApproval = 2, notFound = 3 };

// Opening the application at login.
class LoginService {
  public:
    virtual ~LoginService() = default;
    virtual LoginStatus status() = 0;
    // Each answers the error's description on failure.
    virtual std::optional<std::string> registerItem() = 0;
    virtual std::optional<std::string> unregisterItem() = 0;
    virtual void openLoginItemsSettings() = 0;
};

} // namespace zelvane
