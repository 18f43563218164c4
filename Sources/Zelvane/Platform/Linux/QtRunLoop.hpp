#pragma once

#include "Platform/RunLoop.hpp"

#include <QObject>

namespace zelvane {

// The Qt event loop of the main thread.
class QtRunLoop : public RunLoop {
  public:
    QtRunLoop();
    ~QtRunLoop() override;

    Instant now() const override { return systemNow(); }
    std::unique_ptr<Scheduled> repeat(double interval, double tolerance,
                                      std::function<void()> fire) override;
    void after(double delay, std::function<void()> work) override;
    void post(std::function<void()> work) override;
    void background(std::function<void()> work) override;
    std::unique_ptr<Scheduled> watch(int fd, std::function<void()> readable) override;

  private:
    QObject* context_; // lives on the main thread; queued work runs in its thread
};

} // namespace zelvane
