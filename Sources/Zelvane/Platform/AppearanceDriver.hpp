#pragma once

#include <functional>

namespace zelvane {

// The system appearance (light or dark).
class AppearanceDriver {
  public:
    virtual ~AppearanceDriver() = default;

    struct Functions {
        std::function<bool()> isDark; // empty when the platform has no direct query
        // Empty when the platform has no direct switch; true when the switch took.
        std::function<bool(bool)> setDark;
    };
    // Looked up once; the caller keeps the result.
    virtual Functions lookUpFunctions() = 0;
    // The stored preference, read when there is no direct query: true when it says dark.
    virtual bool preferenceSaysDark() = 0;
    // The scripted fallback, run when there is no direct switch; true when it succeeded.
    virtual bool runFallback(bool dark) = 0;
};

} // namespace zelvane
