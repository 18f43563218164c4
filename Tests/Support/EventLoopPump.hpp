#pragma once

#include "EventLoop.hpp"

#include <chrono>
#include <functional>

namespace zelvane::testing {

// Runs the loop until the condition holds or the time is up; true when it held. The ceiling is
// generous: a loaded machine (or the sanitizer build) is slow, never wrong.
inline bool pumpUntil(EventLoop& loop, const std::function<bool()>& condition,
                      int timeoutMs = 30000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        loop.runOnce(0.005);
    }
    return true;
}

// Runs the loop until a timer `seconds` ahead has fired: whatever was due before it has had its
// turn, so a callback that has not run by then never will.
inline bool runPast(EventLoop& loop, double seconds) {
    bool passed = false;
    Handle mark = loop.after(seconds, [&] { passed = true; });
    return pumpUntil(loop, [&] { return passed; });
}

} // namespace zelvane::testing
