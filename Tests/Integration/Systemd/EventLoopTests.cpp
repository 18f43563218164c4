#include "EventLoop.hpp"
#include "EventLoopPump.hpp"

#include <atomic>
#include <fcntl.h>
#include <future>
#include <gtest/gtest.h>
#include <pthread.h>
#include <string>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace zelvane;
using namespace zelvane::testing;

namespace {

// A pipe whose read end the tests watch.
struct Pipe {
    int fds[2] = {-1, -1};
    Pipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0); }
    ~Pipe() {
        closeReadEnd();
        if (fds[1] >= 0) ::close(fds[1]);
    }
    void closeReadEnd() {
        if (fds[0] >= 0) ::close(fds[0]);
        fds[0] = -1;
    }
    void put() { EXPECT_EQ(::write(fds[1], "x", 1), 1); }
    int readable() const { return fds[0]; }
};

// Blocks signals in this thread for the test's life, as the program's start does for all of
// its threads; what is still pending is taken before they are let through again.
struct BlockedSignals {
    sigset_t set;
    explicit BlockedSignals(std::initializer_list<int> signals) {
        sigemptyset(&set);
        for (int signal : signals)
            sigaddset(&set, signal);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
    }
    ~BlockedSignals() {
        timespec none{};
        while (sigtimedwait(&set, nullptr, &none) > 0) {
        }
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    }
};

} // namespace

TEST(EventLoop, TimersFireInTheOrderTheyAreDueAndRepeatUntilTheirHandleGoes) {
    EventLoop loop;
    std::vector<std::string> fired;
    Handle late = loop.after(0.03, [&] { fired.push_back("late"); });
    Handle soon = loop.after(0.01, [&] { fired.push_back("soon"); });
    Handle now = loop.after(0, [&] { fired.push_back("now"); });
    int ticks = 0;
    Handle tick = loop.repeat(0.002, 0, [&] { ++ticks; });
    ASSERT_TRUE(pumpUntil(loop, [&] { return fired.size() == 3 && ticks >= 3; }));
    EXPECT_EQ(fired, (std::vector<std::string>{"now", "soon", "late"}));
    tick.reset();
    int ticksThen = ticks;
    ASSERT_TRUE(runPast(loop, 0.02));
    EXPECT_EQ(ticks, ticksThen);
    EXPECT_EQ(fired.size(), 3u); // each one-shot once
}

TEST(EventLoop, CoarseTicksStillComeAndAWallClockTimerFiresAtItsInstant) {
    EventLoop loop;
    int coarse = 0;
    Handle tick = loop.repeat(0.001, 0.05, [&] { ++coarse; });
    bool atFired = false, pastFired = false;
    Handle at = loop.at(loop.now() + 0.01, 0, [&] { atFired = true; });
    Handle past = loop.at(loop.now() - 60, 0, [&] { pastFired = true; });
    EXPECT_TRUE(pumpUntil(loop, [&] { return coarse >= 2 && atFired && pastFired; }));
}

TEST(EventLoop, APostRunsOnceAfterTheCurrentCallbackHasReturned) {
    EventLoop loop;
    std::vector<std::string> order;
    Handle inner;
    Handle outer = loop.post([&] {
        inner = loop.post([&] { order.push_back("inner"); });
        order.push_back("outer done");
    });
    ASSERT_TRUE(pumpUntil(loop, [&] { return order.size() == 2; }));
    EXPECT_EQ(order, (std::vector<std::string>{"outer done", "inner"}));
    ASSERT_TRUE(runPast(loop, 0.01));
    EXPECT_EQ(order.size(), 2u);
}

TEST(EventLoop, AHandleDroppedBeforeItsCallbackCancelsIt) {
    EventLoop loop;
    Pipe pipe;
    pipe.put();
    int calls = 0;
    Handle timer = loop.after(0, [&] { ++calls; });
    Handle ticks = loop.repeat(0.001, 0, [&] { ++calls; });
    Handle posted = loop.post([&] { ++calls; });
    Handle watch = loop.watch(pipe.readable(), [&] { ++calls; });
    Handle worked = loop.background([&]() -> std::function<void()> { return [&] { ++calls; }; });
    timer.reset();
    ticks->cancel(); // cancel() alone stops it too
    posted.reset();
    watch.reset();
    worked.reset();
    ASSERT_TRUE(runPast(loop, 0.05));
    EXPECT_EQ(calls, 0);
}

TEST(EventLoop, AHandleDroppedInsideItsOwnCallbackEndsItThere) {
    EventLoop loop;
    Pipe pipe;
    pipe.put();
    int ticks = 0, reads = 0, posts = 0;
    Handle tick, watch, posted;
    tick = loop.repeat(0.001, 0, [&] {
        ++ticks;
        tick.reset(); // the callback's own captures go with it, after it has returned
    });
    watch = loop.watch(pipe.readable(), [&] {
        ++reads;
        watch.reset();
        pipe.closeReadEnd(); // sd-event has taken it out of its epoll set already
    });
    posted = loop.post([&] {
        ++posts;
        posted.reset();
    });
    ASSERT_TRUE(pumpUntil(loop, [&] { return ticks && reads && posts; }));
    ASSERT_TRUE(runPast(loop, 0.03));
    EXPECT_EQ(ticks, 1);
    EXPECT_EQ(reads, 1); // the pipe still had its byte: level-triggered, it would have gone on
    EXPECT_EQ(posts, 1);
}

TEST(EventLoop, HandlesMayOutliveTheLoop) {
    Pipe pipe;
    pipe.put();
    Handle timer, watch, posted, signals, worker;
    BlockedSignals blocked{SIGUSR2};
    {
        EventLoop loop;
        int reads = 0;
        timer = loop.repeat(0.001, 0, [] {});
        watch = loop.watch(pipe.readable(), [&] { ++reads; });
        posted = loop.post([] {});
        signals = loop.signals(blocked.set, [](int) {});
        worker = loop.background([] { return [] {}; });
        ASSERT_TRUE(pumpUntil(loop, [&] { return reads > 0; }));
    }
    timer->cancel();
    timer.reset();
    watch.reset();
    posted.reset();
    signals.reset();
    worker.reset();
    SUCCEED(); // the sanitizers watch for what the loop left behind
}

TEST(EventLoop, WorkHandsItsResultToTheMainThreadLater) {
    EventLoop loop;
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
    ASSERT_TRUE(pumpUntil(loop, [&] { return deliveries > 0; }));
    EXPECT_NE(workedOn, mainThread);
    EXPECT_EQ(deliveredOn, mainThread);
    ASSERT_TRUE(runPast(loop, 0.01));
    EXPECT_EQ(deliveries, 1);
}

TEST(EventLoop, AResultWhoseHandleHasGoneIsDroppedOnTheMainThread) {
    EventLoop loop;
    std::promise<void> release;
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> handedBack = token;
    bool delivered = false;
    Handle work = loop.background([gate = release.get_future().share(), &delivered,
                                   token = std::move(token)]() mutable -> std::function<void()> {
        gate.wait();
        return [&delivered, token = std::move(token)] { delivered = true; };
    });
    work.reset();
    release.set_value();
    ASSERT_TRUE(pumpUntil(loop, [&] { return handedBack.expired(); }));
    EXPECT_FALSE(delivered);
}

TEST(EventLoop, AResultThatArrivesAfterTheLoopHasGoneIsDropped) {
    std::promise<void> release;
    std::atomic<bool> delivered = false;
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> handedBack = token;
    Handle work;
    {
        EventLoop loop(std::chrono::milliseconds(0)); // no grace: the worker outlives the loop
        work = loop.background([gate = release.get_future().share(), &delivered,
                                token = std::move(token)]() mutable -> std::function<void()> {
            gate.wait();
            return [&delivered, token = std::move(token)] { delivered = true; };
        });
    }
    release.set_value();
    // The worker lets go of its result once it has dropped it.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!handedBack.expired() && std::chrono::steady_clock::now() < end)
        std::this_thread::yield();
    EXPECT_TRUE(handedBack.expired());
    EXPECT_FALSE(delivered);
}

namespace {

// Says when its end has begun: a derived destructor runs before the loop's own.
struct ObservedLoop : EventLoop {
    ObservedLoop(std::atomic<bool>& ending, std::chrono::milliseconds grace)
        : EventLoop(grace), ending(ending) {}
    ~ObservedLoop() override { ending = true; }
    std::atomic<bool>& ending;
};

} // namespace

TEST(EventLoop, TheLoopsEndWaitsForRunningWorkersWithinItsGrace) {
    std::atomic<bool> finished = false, ending = false;
    std::promise<void> release;
    std::thread releaser;
    {
        ObservedLoop loop(ending, std::chrono::seconds(60));
        Handle work =
            loop.background([&, gate = release.get_future().share()]() -> std::function<void()> {
                gate.wait(); // still running when the loop's end begins
                finished = true;
                return [] {};
            });
        releaser = std::thread([&] {
            while (!ending)
                std::this_thread::yield();
            release.set_value();
        });
    }
    EXPECT_TRUE(finished);
    releaser.join();
}

TEST(EventLoop, AWatchIsLevelTriggeredAndSeesAClockWatchExpire) {
    EventLoop loop;
    Pipe pipe;
    int reads = 0;
    Handle watch = loop.watch(pipe.readable(), [&] { ++reads; });
    pipe.put();
    // Unread, the byte keeps the descriptor readable.
    ASSERT_TRUE(pumpUntil(loop, [&] { return reads >= 3; }));

    // The clock-change watch: a wall-clock timerfd that the kernel cancels when the clock is
    // set. Armed close ahead here, so that its expiry shows the loop watches it.
    int clock = ::timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC);
    ASSERT_GE(clock, 0);
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    itimerspec soon{};
    soon.it_value = now;
    soon.it_value.tv_nsec += 10'000'000;
    if (soon.it_value.tv_nsec >= 1'000'000'000) {
        soon.it_value.tv_sec += 1;
        soon.it_value.tv_nsec -= 1'000'000'000;
    }
    ASSERT_EQ(::timerfd_settime(clock, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &soon, nullptr),
              0);
    bool expired = false;
    Handle clockWatch = loop.watch(clock, [&] {
        std::uint64_t expirations = 0;
        expired = ::read(clock, &expirations, sizeof expirations) == sizeof expirations;
    });
    EXPECT_TRUE(pumpUntil(loop, [&] { return expired; }));
    clockWatch.reset();
    ::close(clock);
}

TEST(EventLoop, SignalsArriveAsEventsOfTheLoop) {
    BlockedSignals blocked{SIGUSR1, SIGUSR2};
    EventLoop loop;
    std::vector<int> received;
    Handle signals = loop.signals(blocked.set, [&](int signal) { received.push_back(signal); });
    ::raise(SIGUSR2);
    ASSERT_TRUE(pumpUntil(loop, [&] { return received.size() == 1; }));
    ::raise(SIGUSR1);
    ASSERT_TRUE(pumpUntil(loop, [&] { return received.size() == 2; }));
    EXPECT_EQ(received, (std::vector<int>{SIGUSR2, SIGUSR1}));
}

TEST(EventLoop, AChildsEndIsReportedAndReaped) {
    BlockedSignals blocked{SIGCHLD};
    EventLoop loop;
    struct Case {
        const char* name;
        int expected;
        void (*body)();
    } cases[] = {
        {"exits with 3", 3, [] { ::_exit(3); }},
        {"exits with 0", 0, [] { ::_exit(0); }},
        {"killed by SIGKILL", 128 + SIGKILL, [] { ::raise(SIGKILL); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            c.body();
            ::_exit(99);
        }
        std::optional<int> status;
        Handle child = loop.child(pid, [&](int ended) { status = ended; });
        ASSERT_TRUE(pumpUntil(loop, [&] { return status.has_value(); }));
        EXPECT_EQ(*status, c.expected);
        EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1); // reaped already
    }
}

TEST(EventLoop, RunEndsWithTheCodeOfQuitAndMayRunAgain) {
    EventLoop loop;
    Handle first = loop.after(0.001, [&] { loop.quit(3); });
    EXPECT_EQ(loop.run(), 3);
    Handle second = loop.post([&] { loop.quit(); });
    EXPECT_EQ(loop.run(), 0);
    loop.quit(5); // before run: it returns at once
    EXPECT_EQ(loop.run(), 5);
    EXPECT_FALSE(loop.runOnce(0)); // nothing due
}
