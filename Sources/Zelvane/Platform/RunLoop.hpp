#pragma once

#include "Instant.hpp"

#include <functional>
#include <memory>

namespace zelvane {

// A timer, a watch or a piece of work handed to the run loop. Destroying it cancels it: its
// callback never runs once the handle has gone, so an owner that keeps the handle may let the
// callback use itself.
class Scheduled {
  public:
    virtual ~Scheduled() = default;
    virtual void cancel() = 0;
};
using Handle = std::unique_ptr<Scheduled>;

// The main thread's event loop. Everything is called on the main thread, and every callback
// runs there.
class RunLoop {
  public:
    virtual ~RunLoop() = default;

    virtual Instant now() const = 0;
    // Fires every `interval` seconds, the first time one interval from now. `tolerance` (seconds)
    // lets the system coalesce wake-ups; 0 asks for precise firing.
    [[nodiscard]] virtual Handle repeat(double interval, double tolerance,
                                        std::function<void()> fire) = 0;
    // Runs once, `delay` seconds from now.
    [[nodiscard]] virtual Handle after(double delay, std::function<void()> work) = 0;
    // Runs soon, once the current callback has returned.
    [[nodiscard]] virtual Handle post(std::function<void()> work) = 0;
    // Runs `work` on a worker thread, then the function it returns on the main thread, unless
    // the handle has gone by then (what the worker hands back is then dropped).
    [[nodiscard]] virtual Handle background(std::function<std::function<void()>()> work) = 0;
    // Calls `readable` on the main thread whenever the descriptor has data.
    [[nodiscard]] virtual Handle watch(int fd, std::function<void()> readable) = 0;
};

} // namespace zelvane
