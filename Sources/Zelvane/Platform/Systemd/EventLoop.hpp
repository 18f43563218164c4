#pragma once

#include "RunLoop.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <signal.h>
#include <sys/types.h>
#include <unordered_set>
#include <utility>
#include <vector>

struct sd_event;

namespace zelvane {

// Handles that end together, as one; none at all is a handle that does nothing.
class Handles : public Scheduled {
  public:
    explicit Handles(std::vector<Handle> handles = {}) : handles_(std::move(handles)) {}
    void cancel() override {
        for (Handle& handle : handles_)
            handle->cancel();
    }

  private:
    std::vector<Handle> handles_;
};

// The main thread's event loop on sd-event: timers, descriptors, signals and children are
// sources of one epoll set, and sd-bus attaches to it (native()). Every call returns a handle
// whose end cancels it, also from inside its own callback. A handle may outlive the loop: the
// loop's end closes every source, and the handle is then inert.
//
// The loop's end gives workers still running `childGrace` to finish, then kills the children
// they wait for (a slow power tool) and waits up to `workerGrace` in all before it leaves them
// to finish on their own; either way what they hand back is dropped.
class EventLoop : public RunLoop {
  public:
    static constexpr std::chrono::milliseconds childGrace{100};

    explicit EventLoop(std::chrono::milliseconds workerGrace = std::chrono::seconds(2));
    ~EventLoop() override;
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    Instant now() const override { return systemNow(); }
    // Monotonic timers, on one descriptor of the loop's. Each fires anywhere in
    // [due, due + tolerance], at a moment it shares with the loop's other timers where it can.
    Handle repeat(double interval, double tolerance, std::function<void()> fire) override;
    Handle after(double delay, std::function<void()> work) override;
    Handle post(std::function<void()> work) override;
    Handle background(std::function<std::function<void()>()> work) override;
    // Level-triggered: called again while data (or a hang-up) is pending. One watch per
    // descriptor, and the watch goes before the descriptor is closed, as with any epoll set.
    Handle watch(int fd, std::function<void()> readable) override;

    // Once, at a wall-clock instant: the realtime clock, so a clock set forward or back moves
    // it along (the local midnight). sd-event fires it anywhere in [when, when + tolerance].
    [[nodiscard]] Handle at(Instant when, double tolerance, std::function<void()> work);
    // Every signal of `signals` as an event of the loop. The caller blocks them in every thread
    // first: before any thread starts, as the program's start does.
    [[nodiscard]] Handle signals(const sigset_t& signals, std::function<void(int signal)> received);
    // Once, when the child `pid` ends, with its exit status or 128 + the signal that ended it;
    // the loop then reaps it. SIGCHLD must be blocked as for signals. A child whose handle has
    // gone before it ended is left to the caller to reap.
    [[nodiscard]] Handle child(pid_t pid, std::function<void(int status)> exited);

    // Dispatches until quit(), and returns its code.
    int run();
    // Ends run() once the current callback has returned.
    void quit(int code = 0);
    // At most one turn: dispatches one source that is due, waiting up to `timeout` seconds for
    // one. False when none came (or the loop failed, or it was asked from inside a callback).
    // For tests and for pumping.
    bool runOnce(double timeout);

    sd_event* native() const { return event_; }

  private:
    struct Source;
    class SourceHandle;
    struct Workers;

    Handle adopt(std::unique_ptr<Source> source, int added, const char* what);
    Handle monotonic(std::uint64_t first, std::uint64_t tolerance, std::uint64_t interval,
                     std::function<void()> fire);
    void armTimers();
    void fireTimers();
    void deliverResults();

    sd_event* event_ = nullptr;
    std::unordered_set<Source*> sources_; // the live ones, closed at the loop's end
    std::shared_ptr<Workers> workers_;
    std::chrono::milliseconds workerGrace_;
    Handle results_;   // the workers' eventfd
    int timerFd_ = -1; // the monotonic timers' queue
    Handle timerWatch_;
    std::uint64_t timerSerial_ = 0;
    bool quitting_ = false;
    int exitCode_ = 0;
};

} // namespace zelvane
