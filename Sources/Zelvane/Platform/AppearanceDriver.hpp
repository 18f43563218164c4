#pragma once

#include <functional>

namespace zelvane {

// The system appearance (light or dark).
class AppearanceDriver {
  public:
    virtual ~AppearanceDriver() = default;

    struct Functions {
        std::function<bool()> isDark;      // empty when the platform has no direct query
        std::function<void(bool)> setDark; // empty when the platform has no direct switch
    };
    // Looked up once; the caller keeps the result.
    virtual Functions lookUpFunctions() = 0;
    // The stored preference, read when there is no direct query: true when it says dark.
    virtual bool preferenceSaysDark() = 0;
    // The scripted fallback, run when there is no direct switch.
    virtual void runFallback(bool dark) = 0;
};

} // namespace zelvane
