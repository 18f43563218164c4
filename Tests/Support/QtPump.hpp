#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <functional>

namespace zelvane::testing {

// Runs the Qt event loop until the condition holds or the time is up; true when it held. The
// ceiling is generous: a loaded machine (or the sanitizer build) is slow, never wrong.
inline bool pumpUntil(const std::function<bool()>& condition, int timeoutMs = 30000) {
    QElapsedTimer elapsed;
    elapsed.start();
    while (!condition()) {
        if (elapsed.elapsed() > timeoutMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

inline void pumpFor(int milliseconds) {
    pumpUntil([] { return false; }, milliseconds);
}

} // namespace zelvane::testing
