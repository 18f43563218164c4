#include "QtPump.hpp"
#include "QtRunLoop.hpp"
#include "SleepService.hpp"

#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

using namespace zelvane;
using namespace zelvane::testing;

TEST(QtRunLoop, WorkHandsItsResultToTheMainThreadLater) {
    QtRunLoop loop;
    std::thread::id mainThread = std::this_thread::get_id(), workedOn, deliveredOn;
    int deliveries = 0;
    Handle work = loop.background([&]() -> std::function<void()> {
        workedOn = std::this_thread::get_id();
        return [&] {
            ++deliveries;
            deliveredOn = std::this_thread::get_id();
        };
    });
    EXPECT_EQ(deliveries, 0); // never before background returns
    ASSERT_TRUE(pumpUntil([&] { return deliveries > 0; }));
    pumpFor(20);
    EXPECT_EQ(deliveries, 1);
    EXPECT_NE(workedOn, mainThread);
    EXPECT_EQ(deliveredOn, mainThread);
}

TEST(QtRunLoop, AResultThatArrivesAfterTheLoopHasGoneIsDropped) {
    std::promise<void> release;
    std::atomic<bool> delivered = false;
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> handedBack = token;
    {
        QtRunLoop loop(std::chrono::milliseconds(0)); // no grace: the worker outlives the loop
        Handle work =
            loop.background([gate = release.get_future().share(), &delivered,
                             token = std::move(token)]() mutable -> std::function<void()> {
                gate.wait();
                return [&delivered, token = std::move(token)] { delivered = true; };
            });
    }
    release.set_value();
    // The worker lets go of its result once it has handed it on or dropped it.
    ASSERT_TRUE(pumpUntil([&] { return handedBack.expired(); }));
    pumpFor(20);
    EXPECT_FALSE(delivered);
}

namespace {

// Read on a worker until released; says when it is gone.
class GatedJournal : public SleepJournal {
  public:
    GatedJournal(std::shared_future<void> gate, std::promise<void>& entered,
                 std::atomic<bool>& gone)
        : gate_(std::move(gate)), entered_(entered), gone_(gone) {}
    ~GatedJournal() override { gone_ = true; }
    std::vector<SleepLog::DisplayEvent> displayEvents(Instant, Instant) const override {
        entered_.set_value();
        gate_.wait();
        return {};
    }

  private:
    std::shared_future<void> gate_;
    std::promise<void>& entered_;
    std::atomic<bool>& gone_;
};

} // namespace

TEST(QtRunLoop, TheJournalAWorkerReadsOutlivesTheLoopAndWhoeverHandedItOver) {
    std::promise<void> release, entered;
    std::atomic<bool> gone = false;
    {
        QtRunLoop loop(std::chrono::milliseconds(0)); // no grace: the worker outlives the loop
        auto journal = std::make_shared<GatedJournal>(release.get_future().share(), entered, gone);
        Handle refresh = SleepService::refresh(
            loop, Calendar::utc(), [](std::vector<SleepNight>) {}, {"/no/such/tool", "", journal});
        ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(30)),
                  std::future_status::ready);
    } // the platform that held the journal goes with the loop, as at the program's quit
    EXPECT_FALSE(gone);
    release.set_value();
    EXPECT_TRUE(pumpUntil([&] { return gone.load(); })); // let go once the worker is done
}

TEST(QtRunLoop, TimersAndWatchesStopWithTheLoopAndMayOutliveIt) {
    std::unique_ptr<Scheduled> timer, watch;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], "x", 1), 1); // readable from the start
    int ticks = 0, reads = 0;
    {
        QtRunLoop loop;
        timer = loop.repeat(0.001, 0, [&] { ++ticks; });
        watch = loop.watch(fds[0], [&] { ++reads; });
        ASSERT_TRUE(pumpUntil([&] { return ticks > 0 && reads > 0; }));
    }
    int ticksThen = ticks, readsThen = reads;
    pumpFor(20);
    EXPECT_EQ(ticks, ticksThen);
    EXPECT_EQ(reads, readsThen);
    timer->cancel();
    timer.reset();
    watch.reset();
    ::close(fds[0]);
    ::close(fds[1]);
}
