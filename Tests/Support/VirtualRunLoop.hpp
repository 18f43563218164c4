#pragma once

#include "RunLoop.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace zelvane::testing {

// A run loop whose clock moves only when the test advances it; due timers fire in time
// order, each with the clock set to its own due time.
class VirtualRunLoop : public RunLoop {
  public:
    explicit VirtualRunLoop(Instant start) : now_(start) {}
    ~VirtualRunLoop() override { finishBackgroundWork(); }

    Instant now() const override { return now_; }

    zelvane::Handle repeat(double interval, double, std::function<void()> fire) override {
        auto alive = std::make_shared<bool>(true);
        schedule(now_ + interval, interval, std::move(fire), alive);
        return std::make_unique<Alive>(alive);
    }
    zelvane::Handle after(double delay, std::function<void()> work) override {
        auto alive = std::make_shared<bool>(true);
        schedule(now_ + delay, 0, std::move(work), alive);
        return std::make_unique<Alive>(alive);
    }
    zelvane::Handle post(std::function<void()> work) override {
        auto alive = std::make_shared<bool>(true);
        std::lock_guard lock(postedMutex_);
        posted_.push_back(guarded(alive, std::move(work)));
        return std::make_unique<Alive>(alive);
    }
    // The work runs on a thread of its own, but what it hands back waits for
    // finishBackgroundWork, so a test never races the worker against the virtual clock.
    zelvane::Handle background(std::function<std::function<void()>()> work) override {
        auto alive = std::make_shared<bool>(true);
        std::lock_guard lock(workersMutex_);
        workers_.emplace_back([this, alive, work = std::move(work)] {
            if (auto result = work()) {
                std::lock_guard lock(workersMutex_);
                finished_.push_back(guarded(alive, std::move(result)));
            }
        });
        return std::make_unique<Alive>(alive);
    }
    zelvane::Handle watch(int fd, std::function<void()> readable) override {
        auto alive = std::make_shared<bool>(true);
        watches_[fd] = {std::move(readable), alive};
        return std::make_unique<Alive>(alive);
    }

    // Runs posted work and every timer due up to now + seconds, in order.
    void advance(double seconds) {
        Instant end = now_ + seconds;
        runPosted();
        while (!timers_.empty() && timers_.begin()->first.first <= end) {
            auto node = timers_.extract(timers_.begin());
            Timer& timer = node.mapped();
            if (!*timer.alive) continue;
            now_ = node.key().first;
            if (timer.interval > 0) // re-arm before firing, so a cancel inside the callback wins
                timers_.emplace(std::pair{now_ + timer.interval, sequence_++}, timer);
            else
                *timer.alive = false;
            auto fire = timer.fire;
            fire();
            runPosted();
        }
        now_ = end;
    }
    void advanceTo(Instant instant) { advance(secondsBetween(now_, instant)); }

    // Waits for every worker, then runs what they posted.
    void finishBackgroundWork() {
        for (;;) {
            std::vector<std::thread> workers;
            {
                std::lock_guard lock(workersMutex_);
                workers.swap(workers_);
            }
            if (workers.empty()) break;
            for (auto& worker : workers)
                worker.join();
        }
        std::vector<std::function<void()>> finished;
        {
            std::lock_guard lock(workersMutex_);
            finished.swap(finished_);
        }
        {
            std::lock_guard lock(postedMutex_);
            for (auto& result : finished)
                posted_.push_back(std::move(result));
        }
        runPosted();
    }

    // Pretends the descriptor became readable.
    void signalReadable(int fd) {
        auto it = watches_.find(fd);
        if (it != watches_.end() && *it->second.alive) it->second.readable();
    }

    // Whether a live watch is on the descriptor.
    bool watching(int fd) const {
        auto it = watches_.find(fd);
        return it != watches_.end() && *it->second.alive;
    }

    size_t pendingTimers() const {
        return size_t(std::count_if(timers_.begin(), timers_.end(),
                                    [](auto& entry) { return *entry.second.alive; }));
    }

  private:
    struct Timer {
        double interval;
        std::function<void()> fire;
        std::shared_ptr<bool> alive;
    };
    struct Watch {
        std::function<void()> readable;
        std::shared_ptr<bool> alive;
    };
    // The handle of everything scheduled: the work runs only while it lives. The flag is
    // read on the test's thread only.
    struct Alive : Scheduled {
        explicit Alive(std::shared_ptr<bool> alive) : alive(std::move(alive)) {}
        ~Alive() override { cancel(); }
        void cancel() override { *alive = false; }
        std::shared_ptr<bool> alive;
    };
    static std::function<void()> guarded(std::shared_ptr<bool> alive, std::function<void()> work) {
        return [alive = std::move(alive), work = std::move(work)] {
            if (*alive) work();
        };
    }

    void schedule(Instant at, double interval, std::function<void()> fire,
                  std::shared_ptr<bool> alive) {
        timers_.emplace(std::pair{at, sequence_++}, Timer{interval, std::move(fire), alive});
    }
    void runPosted() {
        for (;;) {
            std::vector<std::function<void()>> work;
            {
                std::lock_guard lock(postedMutex_);
                work.swap(posted_);
            }
            if (work.empty()) return;
            for (auto& item : work)
                item();
        }
    }

    Instant now_;
    long sequence_ = 0;
    std::multimap<std::pair<Instant, long>, Timer> timers_;
    std::map<int, Watch> watches_;
    std::mutex postedMutex_, workersMutex_;
    std::vector<std::function<void()>> posted_;
    std::vector<std::thread> workers_;
    std::vector<std::function<void()>> finished_; // handed back by workers, not yet posted
};

} // namespace zelvane::testing
