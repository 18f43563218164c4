#pragma once

#include <functional>

namespace zelvane {

// The system appearance (light or dark). Every answer comes on the main thread, at once or
// later (a desktop that is slow to answer holds nothing up), and none after the driver has
// gone.
class AppearanceDriver {
  public:
    using Answer = std::function<void(bool)>;

    virtual ~AppearanceDriver() = default;

    struct Functions {
        std::function<void(Answer)> isDark; // empty when the platform has no direct query
        // Empty when the platform has no direct switch; answers true when the switch took.
        std::function<void(bool dark, Answer)> setDark;
    };
    // Looked up once; the caller keeps the result.
    virtual void lookUpFunctions(std::function<void(Functions)> done) = 0;
    // The stored preference, read when there is no direct query: true when it says dark.
    virtual void preferenceSaysDark(Answer done) = 0;
    // The scripted fallback, run when there is no direct switch; true when it succeeded.
    virtual void runFallback(bool dark, Answer done) = 0;
};

} // namespace zelvane
