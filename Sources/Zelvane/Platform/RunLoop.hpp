#pragma once

#include "Instant.hpp"

#include <functional>
#include <memory>

namespace zelvane {

// A scheduled timer or watch; stops when cancelled or destroyed.
class Scheduled {
  public:
    virtual ~Scheduled() = default;
    virtual void cancel() = 0;
};

// The main thread's event loop. Everything but `post` is called on the main thread, and every
// callback runs there.
class RunLoop {
  public:
    virtual ~RunLoop() = default;

    virtual Instant now() const = 0;
    // Fires every `interval` seconds, the first time one interval from now. `tolerance` (seconds)
    // lets the system coalesce wake-ups; 0 asks for precise firing.
    virtual std::unique_ptr<Scheduled> repeat(double interval, double tolerance,
                                              std::function<void()> fire) = 0;
    // Runs once, `delay` seconds from now.
    virtual void after(double delay, std::function<void()> work) = 0;
    // Runs soon on the main thread; callable from any thread.
    virtual void post(std::function<void()> work) = 0;
    // Runs `work` on a worker thread, then the function it returns on the main thread. The loop
    // owns its workers: what a worker hands back after the loop has gone is dropped.
    virtual void background(std::function<std::function<void()>()> work) = 0;
    // Calls `readable` on the main thread whenever the descriptor has data.
    virtual std::unique_ptr<Scheduled> watch(int fd, std::function<void()> readable) = 0;
};

} // namespace zelvane
