#pragma once

#include "RunLoop.hpp"

#include <QObject>
#include <chrono>
#include <memory>

namespace zelvane {

// The Qt event loop of the main thread. Destroy it before the QApplication. Its end gives
// workers still running `childGrace` to finish, then kills the children they wait for (a slow
// power tool) and waits up to `workerGrace` in all before it leaves them to finish on their
// own; either way what they hand back is dropped.
class QtRunLoop : public RunLoop {
  public:
    static constexpr std::chrono::milliseconds childGrace{100};

    explicit QtRunLoop(std::chrono::milliseconds workerGrace = std::chrono::seconds(2));
    ~QtRunLoop() override;

    Instant now() const override { return systemNow(); }
    Handle repeat(double interval, double tolerance, std::function<void()> fire) override;
    Handle after(double delay, std::function<void()> work) override;
    Handle post(std::function<void()> work) override { return after(0, std::move(work)); }
    Handle background(std::function<std::function<void()>()> work) override;
    Handle watch(int fd, std::function<void()> readable) override;

  private:
    struct Workers;

    QObject* context_; // lives on the main thread; queued work runs in its thread
    std::shared_ptr<Workers> workers_;
    std::chrono::milliseconds workerGrace_;
};

} // namespace zelvane
