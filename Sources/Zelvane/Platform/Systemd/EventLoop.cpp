#include "EventLoop.hpp"

#include "Log.hpp"
#include "Process.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <system_error>
#include <systemd/sd-event.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <utility>
#include <vector>

namespace zelvane {

namespace {

std::uint64_t microseconds(double seconds) {
    return std::uint64_t(std::llround(std::max(0.0, seconds) * 1e6));
}

// sd-event reads an accuracy of 0 as its default of 250 ms: precise is one microsecond.
std::uint64_t accuracy(double tolerance) {
    return std::max<std::uint64_t>(1, microseconds(tolerance));
}

timespec timespecOf(std::uint64_t microseconds) {
    return {time_t(microseconds / 1'000'000), long(microseconds % 1'000'000) * 1000};
}

std::uint64_t monotonicNow() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return std::uint64_t(now.tv_sec) * 1'000'000 + std::uint64_t(now.tv_nsec) / 1000;
}

} // namespace

// One sd-event source and its callback, owned by its handle. sd-event keeps a source that is
// unref'd from inside its own callback until that callback has returned, and takes a
// descriptor out of the epoll set at once, so the descriptor may be closed right after
// (event_source_free in sd-event.c); the callback itself is ours to keep alive just as long,
// hence `dispatching` and `orphaned`.
struct EventLoop::Source {
    explicit Source(std::function<void()> fire) : fire(std::move(fire)) {}
    explicit Source(std::function<void(int)> report) : report(std::move(report)) {}
    ~Source() {
        close();
        if (live) live->erase(this);
    }

    void close() {
        source = sd_event_source_disable_unref(source);
        armed = false;
    }

    // Runs the callback; frees the source when its handle went meanwhile.
    template <class Call> static int dispatch(void* userdata, Call call) {
        auto* self = static_cast<Source*>(userdata);
        self->dispatching = true;
        call(*self);
        self->dispatching = false;
        if (self->orphaned) delete self;
        return 0;
    }
    static int onFire(sd_event_source*, void* userdata) {
        return dispatch(userdata, [](Source& s) { s.fire(); });
    }
    static int onTime(sd_event_source*, std::uint64_t, void* userdata) {
        return onFire(nullptr, userdata);
    }
    static int onIo(sd_event_source*, int, std::uint32_t, void* userdata) {
        return onFire(nullptr, userdata);
    }
    static int onSignal(sd_event_source*, const signalfd_siginfo* info, void* userdata) {
        return dispatch(userdata, [info](Source& s) { s.report(int(info->ssi_signo)); });
    }
    // sd-event reaps the child once this has returned.
    static int onChild(sd_event_source*, const siginfo_t* info, void* userdata) {
        int status = info->si_code == CLD_EXITED ? info->si_status : 128 + info->si_status;
        return dispatch(userdata, [status](Source& s) { s.report(status); });
    }

    sd_event_source* source = nullptr;
    std::unordered_set<Source*>* live = nullptr; // the loop's list; null once the loop has gone
    bool dispatching = false;
    bool orphaned = false;
    // A monotonic timer of the loop's own queue: due at `due` (microseconds of
    // CLOCK_MONOTONIC), fired by `due + tolerance`, again every `interval` if not 0.
    bool armed = false;
    std::uint64_t serial = 0, due = 0, tolerance = 0, interval = 0;
    std::function<void()> fire;
    std::function<void(int)> report; // a signal's number, a child's status
};

class EventLoop::SourceHandle : public Scheduled {
  public:
    explicit SourceHandle(Source* source) : source_(source) {}
    ~SourceHandle() override {
        cancel();
        if (source_->dispatching)
            source_->orphaned = true;
        else
            delete source_;
    }
    void cancel() override { source_->close(); }

  private:
    Source* source_;
};

namespace {

// What a worker hands back runs only while its handle lives; both are on the main thread.
struct Job {
    bool cancelled = false;
};
using Results = std::vector<std::pair<std::shared_ptr<Job>, std::function<void()>>>;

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
struct EventLoop::Workers {
    std::mutex mutex;
    std::condition_variable finished;
    int running = 0;
    int wake = -1; // the eventfd the loop watches; -1 once the loop has gone
    Results results;
};

EventLoop::EventLoop(std::chrono::milliseconds workerGrace)
    : workers_(std::make_shared<Workers>()), workerGrace_(workerGrace) {
    if (int r = sd_event_new(&event_); r < 0)
        Log::say(std::string("cannot make the event loop: ") + std::strerror(-r));
    workers_->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (workers_->wake >= 0) results_ = watch(workers_->wake, [this] { deliverResults(); });
    // Every monotonic timer on one descriptor, made now: a timer needs none of its own later
    // (when a flood of connections has taken them all).
    timerFd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (timerFd_ >= 0) timerWatch_ = watch(timerFd_, [this] { fireTimers(); });
}

EventLoop::~EventLoop() {
    Results undelivered;
    {
        using Clock = std::chrono::steady_clock;
        std::unique_lock lock(workers_->mutex);
        int wake = std::exchange(workers_->wake, -1);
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
        results_.reset();
        timerWatch_.reset();
        if (wake >= 0) ::close(wake);
        if (timerFd_ >= 0) ::close(timerFd_);
        undelivered.swap(workers_->results); // dropped here, on the main thread
    }
    // What is left belongs to handles that outlive the loop: closed, they stay inert.
    for (Source* source : sources_) {
        source->close();
        source->live = nullptr;
    }
    sources_.clear();
    sd_event_unref(event_);
}

Handle EventLoop::adopt(std::unique_ptr<Source> source, int added, const char* what) {
    if (added < 0) Log::say(std::string("cannot watch ") + what + ": " + std::strerror(-added));
    source->live = &sources_;
    sources_.insert(source.get());
    return std::make_unique<SourceHandle>(source.release());
}

Handle EventLoop::repeat(double interval, double tolerance, std::function<void()> fire) {
    std::uint64_t every = std::max<std::uint64_t>(1000, microseconds(interval)); // at most 1 kHz
    return monotonic(every, microseconds(tolerance), every, std::move(fire));
}

Handle EventLoop::after(double delay, std::function<void()> work) {
    return monotonic(microseconds(delay), 0, 0, std::move(work));
}

Handle EventLoop::monotonic(std::uint64_t first, std::uint64_t tolerance, std::uint64_t interval,
                            std::function<void()> fire) {
    auto source = std::make_unique<Source>(std::move(fire));
    source->armed = true;
    source->serial = ++timerSerial_;
    source->due = monotonicNow() + first;
    source->tolerance = tolerance;
    source->interval = interval;
    Handle handle = adopt(std::move(source), timerFd_ >= 0 ? 0 : -EBADF, "a timer");
    armTimers();
    return handle;
}

// The queue's wake-up: when the first timer must have fired, so that each fires within its
// tolerance and as many as can share one wake-up. Armed relative to now and through the
// system call itself: a preloaded library that fakes the wall clock (libfaketime, as the tests
// use it) moves every absolute timer by its offset, whatever the timer's clock, and so would
// sd-event's own timers, which are absolute.
void EventLoop::armTimers() {
    std::uint64_t wake = UINT64_MAX;
    for (const Source* source : sources_)
        if (source->armed) wake = std::min(wake, source->due + source->tolerance);
    std::uint64_t now = monotonicNow();
    itimerspec spec{}; // all zero: disarmed
    if (wake != UINT64_MAX) spec.it_value = timespecOf(wake > now ? wake - now : 1);
    if (timerFd_ >= 0) ::syscall(SYS_timerfd_settime, timerFd_, 0, &spec, nullptr);
}

// Every timer that is due, in the order they fell due; a repeating one is due again one
// interval on, or one interval from now after a stall (rather than a burst of the ticks
// missed). A callback may end any timer, its own too.
void EventLoop::fireTimers() {
    std::uint64_t expirations = 0;
    (void)!::read(timerFd_, &expirations, sizeof expirations);
    std::uint64_t now = monotonicNow();
    std::vector<std::tuple<std::uint64_t, std::uint64_t, Source*>> due;
    for (Source* source : sources_)
        if (source->armed && source->due <= now)
            due.emplace_back(source->due, source->serial, source);
    std::sort(due.begin(), due.end());
    for (auto& [when, serial, source] : due) {
        // Still there and the same timer: an earlier callback may have ended it.
        if (!sources_.count(source) || source->serial != serial || !source->armed) continue;
        if (source->interval) {
            source->due += source->interval;
            if (source->due <= now) source->due = now + source->interval;
        } else {
            source->armed = false;
        }
        Source::dispatch(source, [](Source& s) { s.fire(); });
    }
    armTimers();
}

Handle EventLoop::at(Instant when, double tolerance, std::function<void()> work) {
    auto source = std::make_unique<Source>(std::move(work));
    int r = sd_event_add_time(event_, &source->source, CLOCK_REALTIME,
                              microseconds(secondsSince1970(when)), accuracy(tolerance),
                              Source::onTime, source.get());
    return adopt(std::move(source), r, "a wall-clock timer");
}

Handle EventLoop::post(std::function<void()> work) {
    auto source = std::make_unique<Source>(std::move(work));
    int r = sd_event_add_defer(event_, &source->source, Source::onFire, source.get());
    return adopt(std::move(source), r, "a posted call");
}

Handle EventLoop::watch(int fd, std::function<void()> readable) {
    auto source = std::make_unique<Source>(std::move(readable));
    int r = sd_event_add_io(event_, &source->source, fd, EPOLLIN, Source::onIo, source.get());
    return adopt(std::move(source), r, "a descriptor");
}

Handle EventLoop::signals(const sigset_t& signals, std::function<void(int)> received) {
    std::vector<Handle> handles;
    for (int signal = 1; signal < NSIG; ++signal) {
        if (sigismember(&signals, signal) != 1) continue;
        auto source = std::make_unique<Source>(received);
        int r =
            sd_event_add_signal(event_, &source->source, signal, Source::onSignal, source.get());
        handles.push_back(adopt(std::move(source), r, "a signal (is it blocked?)"));
    }
    return std::make_unique<Handles>(std::move(handles));
}

Handle EventLoop::child(pid_t pid, std::function<void(int)> exited) {
    auto source = std::make_unique<Source>(std::move(exited));
    int r =
        sd_event_add_child(event_, &source->source, pid, WEXITED, Source::onChild, source.get());
    return adopt(std::move(source), r, "a child process (is SIGCHLD blocked?)");
}

Handle EventLoop::background(std::function<std::function<void()>()> work) {
    auto job = std::make_shared<Job>();
    {
        std::lock_guard lock(workers_->mutex);
        ++workers_->running;
    }
    try {
        std::thread([workers = workers_, job, work = std::move(work)] {
            std::function<void()> result = work(); // dropped after the lock, if not handed on
            std::lock_guard lock(workers->mutex);
            if (result && workers->wake >= 0) {
                workers->results.emplace_back(job, std::move(result));
                std::uint64_t one = 1;
                (void)!::write(workers->wake, &one, sizeof one);
            }
            --workers->running;
            workers->finished.notify_all();
        }).detach();
    } catch (const std::system_error& error) {
        Log::say(std::string("cannot start a worker: ") + error.what());
        std::lock_guard lock(workers_->mutex);
        --workers_->running;
        return std::make_unique<Handles>();
    }
    return std::make_unique<JobHandle>(std::move(job));
}

void EventLoop::deliverResults() {
    std::uint64_t count;
    (void)!::read(workers_->wake, &count, sizeof count);
    Results results;
    {
        std::lock_guard lock(workers_->mutex);
        results.swap(workers_->results);
    }
    for (auto& [job, result] : results)
        if (!job->cancelled) result();
}

int EventLoop::run() {
    while (!quitting_) {
        if (int r = sd_event_run(event_, UINT64_MAX); r < 0) {
            Log::say(std::string("the event loop failed: ") + std::strerror(-r));
            return 1;
        }
    }
    quitting_ = false;
    return exitCode_;
}

void EventLoop::quit(int code) {
    quitting_ = true;
    exitCode_ = code;
}

bool EventLoop::runOnce(double timeout) {
    return sd_event_run(event_, microseconds(timeout)) > 0;
}

} // namespace zelvane
