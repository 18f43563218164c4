#pragma once

#include <functional>

namespace zelvane {

// Machine and session events, delivered on the main thread.
class SystemEvents {
  public:
    virtual ~SystemEvents() = default;

    struct Handlers {
        std::function<void()> willSleep;
        std::function<void()> screensDidSleep;
        std::function<void()> didWake;
        std::function<void()> screensDidWake;
        std::function<void()> clockChanged;
        std::function<void()> dayChanged;
        std::function<void()> timeZoneChanged;
    };
    virtual void observe(Handlers handlers) = 0;
};

} // namespace zelvane
