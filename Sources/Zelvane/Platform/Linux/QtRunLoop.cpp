/*
 * Runs timed, posted and descriptor-driven work on Qt's event loop. One QObject, context_, is
 * parent to the timers and notifiers and receives their signals, so callbacks run in its thread.
 * repeat() and watch() hand back a handle that stops its Qt object when cancelled or dropped;
 * background() alone leaves that thread, for Qt's global pool, and its work can come back through
 * post().
 */
#include "QtRunLoop.hpp"

#include <QMetaObject>
#include <QSocketNotifier>
#include <QThreadPool>
#include <QTimer>
#include <cmath>

namespace zelvane {

namespace {

int milliseconds(double seconds) {
    return int(std::lround(std::max(0.0, seconds) * 1000));
}

// Stops its object and lets Qt delete it later: a timer may be dropped from inside its own
// callback.
template <class Object> class QtScheduled : public Scheduled {
  public:
    explicit QtScheduled(Object* object) : object_(object) {}
    // Stops first, since the object lives on until the event loop deletes it and could still fire.
    ~QtScheduled() override {
        cancel();
        object_->deleteLater();
    }
    void cancel() override {
        if constexpr (std::is_same_v<Object, QTimer>)
            object_->stop();
        else
            object_->setEnabled(false);
    }

  private:
    Object* object_;
};

} // namespace

QtRunLoop::QtRunLoop() : context_(new QObject) {}

QtRunLoop::~QtRunLoop() {
    context_->deleteLater();
}

std::unique_ptr<Scheduled> QtRunLoop::repeat(double interval, double tolerance,
                                             std::function<void()> fire) {
    auto* timer = new QTimer(context_);
    // Coarse timers let the system coalesce the tick's wake-ups; frames need precision.
    timer->setTimerType(tolerance > 0 ? Qt::CoarseTimer : Qt::PreciseTimer);
    // At least 1 ms, as a zero interval would fire on every pass of the loop; 1/60 s becomes 17.
    timer->setInterval(std::max(1, milliseconds(interval)));
    QObject::connect(timer, &QTimer::timeout, context_, std::move(fire));
    timer->start();
    return std::make_unique<QtScheduled<QTimer>>(timer);
}

void QtRunLoop::after(double delay, std::function<void()> work) {
    QTimer::singleShot(milliseconds(delay), Qt::PreciseTimer, context_, std::move(work));
}

void QtRunLoop::post(std::function<void()> work) {
    // Queued even when called from the same thread, so post() returns before the work runs.
    QMetaObject::invokeMethod(context_, std::move(work), Qt::QueuedConnection);
}

void QtRunLoop::background(std::function<void()> work) {
    QThreadPool::globalInstance()->start(std::move(work));
}

std::unique_ptr<Scheduled> QtRunLoop::watch(int fd, std::function<void()> readable) {
    auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read, context_);
    QObject::connect(notifier, &QSocketNotifier::activated, context_, std::move(readable));
    return std::make_unique<QtScheduled<QSocketNotifier>>(notifier);
}

} // namespace zelvane
