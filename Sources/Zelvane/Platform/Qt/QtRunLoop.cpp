#include "QtRunLoop.hpp"

#include "Process.hpp"

#include <QMetaObject>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace zelvane {

namespace {

int milliseconds(double seconds) {
    return int(std::lround(std::max(0.0, seconds) * 1000));
}

// Stops its object and lets Qt delete it later: a timer may be dropped from inside its own
// callback. The object may already have gone with the loop.
template <class Object> class QtScheduled : public Scheduled {
  public:
    explicit QtScheduled(Object* object) : object_(object) {}
    ~QtScheduled() override {
        cancel();
        if (object_) object_->deleteLater();
    }
    void cancel() override {
        if (!object_) return;
        if constexpr (std::is_same_v<Object, QTimer>)
            object_->stop();
        else
            object_->setEnabled(false);
    }

  private:
    QPointer<Object> object_;
};

// What a worker hands back runs only while its handle lives; both are on the main thread.
struct Job {
    bool cancelled = false;
};

class JobHandle : public Scheduled {
  public:
    explicit JobHandle(std::shared_ptr<Job> job) : job_(std::move(job)) {}
    ~JobHandle() override { cancel(); }
    void cancel() override { job_->cancelled = true; }

  private:
    std::shared_ptr<Job> job_;
};

} // namespace

// Shared by the loop and its workers: a worker never touches the loop itself, only this.
struct QtRunLoop::Workers {
    std::mutex mutex;
    std::condition_variable finished;
    int running = 0;
    QObject* context = nullptr; // null once the loop has gone
};

QtRunLoop::QtRunLoop(std::chrono::milliseconds workerGrace)
    : context_(new QObject), workers_(std::make_shared<Workers>()), workerGrace_(workerGrace) {
    workers_->context = context_;
}

QtRunLoop::~QtRunLoop() {
    {
        using Clock = std::chrono::steady_clock;
        std::unique_lock lock(workers_->mutex);
        workers_->context = nullptr;
        auto idle = [this] { return workers_->running == 0; };
        const auto deadline = Clock::now() + workerGrace_;
        // A moment for the workers to finish on their own (a gsettings call takes tens of
        // milliseconds); then the children they still wait for are ended (a slow power tool),
        // again should one have started since, until the grace is over.
        workers_->finished.wait_until(lock, std::min(deadline, Clock::now() + childGrace), idle);
        while (!idle() && Clock::now() < deadline) {
            killRunningProcesses();
            workers_->finished.wait_until(
                lock, std::min(deadline, Clock::now() + std::chrono::milliseconds(50)), idle);
        }
    }
    // Its timers, watches and queued work go with it.
    delete context_;
}

Handle QtRunLoop::repeat(double interval, double tolerance, std::function<void()> fire) {
    auto* timer = new QTimer(context_);
    // Coarse timers let the system coalesce the tick's wake-ups; frames need precision.
    timer->setTimerType(tolerance > 0 ? Qt::CoarseTimer : Qt::PreciseTimer);
    timer->setInterval(std::max(1, milliseconds(interval)));
    QObject::connect(timer, &QTimer::timeout, context_, std::move(fire));
    timer->start();
    return std::make_unique<QtScheduled<QTimer>>(timer);
}

Handle QtRunLoop::after(double delay, std::function<void()> work) {
    auto* timer = new QTimer(context_);
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    QObject::connect(timer, &QTimer::timeout, context_, std::move(work));
    timer->start(milliseconds(delay));
    return std::make_unique<QtScheduled<QTimer>>(timer);
}

Handle QtRunLoop::background(std::function<std::function<void()>()> work) {
    {
        std::lock_guard lock(workers_->mutex);
        ++workers_->running;
    }
    auto job = std::make_shared<Job>();
    std::thread([workers = workers_, job, work = std::move(work)] {
        std::function<void()> result = work();
        std::lock_guard lock(workers->mutex);
        if (result && workers->context)
            QMetaObject::invokeMethod(
                workers->context,
                [job, result = std::move(result)] {
                    if (!job->cancelled) result();
                },
                Qt::QueuedConnection);
        --workers->running;
        workers->finished.notify_all();
    }).detach();
    return std::make_unique<JobHandle>(std::move(job));
}

Handle QtRunLoop::watch(int fd, std::function<void()> readable) {
    auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read, context_);
    QObject::connect(notifier, &QSocketNotifier::activated, context_, std::move(readable));
    return std::make_unique<QtScheduled<QSocketNotifier>>(notifier);
}

} // namespace zelvane
