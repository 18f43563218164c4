#include "EventLoop.hpp"
#include "EventLoopPump.hpp"
#include "Program.hpp"
#include "SleepService.hpp"
#include "TempDir.hpp"

#include <atomic>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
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

// Waits, without a loop, until the condition holds or the time is up.
bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 30000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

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

// A journal that says when the worker holding it has let go.
class WatchedJournal : public SleepJournal {
  public:
    explicit WatchedJournal(std::atomic<bool>& gone) : gone_(gone) {}
    ~WatchedJournal() override { gone_ = true; }
    std::vector<SleepLog::DisplayEvent> displayEvents(Instant, Instant) const override {
        return {};
    }

  private:
    std::atomic<bool>& gone_;
};

bool processGone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    size_t close = text.rfind(')');
    return text.empty() || (close != std::string::npos && text.substr(close + 2, 1) == "Z");
}

} // namespace

TEST(EventLoop, TheJournalAWorkerReadsOutlivesTheLoopAndWhoeverHandedItOver) {
    std::promise<void> release, entered;
    std::atomic<bool> gone = false;
    {
        EventLoop loop(std::chrono::milliseconds(0)); // no grace: the worker outlives the loop
        auto journal = std::make_shared<GatedJournal>(release.get_future().share(), entered, gone);
        Handle refresh = SleepService::refresh(
            loop, Calendar::utc(), [](std::vector<SleepNight>) {}, {"/no/such/tool", "", journal});
        ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(30)),
                  std::future_status::ready);
    } // the platform that held the journal goes with the loop, as at the program's quit
    EXPECT_FALSE(gone);
    release.set_value();
    EXPECT_TRUE(waitUntil([&] { return gone.load(); })); // let go once the worker is done
}

// A quit during a power-tool read does not wait out the workers' grace: the loop's end kills
// the tool with what it started, and the worker lets go at once.
TEST(EventLoop, ItsEndKillsTheToolAWorkerWaitsForInsteadOfWaitingOutTheGrace) {
    struct Case {
        const char* what;
        const char* body; // writes the pid of the process that holds the pipe to "pid"
    } cases[] = {
        {"a tool that never exits", "echo $$ > pid.new; mv pid.new pid\nexec sleep 600\n"},
        {"a grandchild that keeps the pipe open",
         "sh -c 'echo $$ > pid.new; mv pid.new pid; exec sleep 600' &\nexit 0\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir temp;
        auto tool = temp / "pmset";
        writeText(tool, "#!/bin/sh\ncd " + quoted(temp.path()) + "\n" + c.body);
        ::chmod(tool.c_str(), 0755);
        std::atomic<bool> journalGone = false;
        pid_t pid = 0;
        {
            // Far longer than a kill takes, shorter than the tool's own time limit: an end that
            // waited it out would leave the tool running.
            EventLoop loop(std::chrono::seconds(10));
            Handle refresh =
                SleepService::refresh(loop, Calendar::utc(), [](std::vector<SleepNight>) {},
                                      {tool, "", std::make_shared<WatchedJournal>(journalGone)});
            ASSERT_TRUE(pumpUntil(loop, [&] { return std::filesystem::exists(temp / "pid"); }));
            std::ifstream(temp / "pid") >> pid;
            ASSERT_GT(pid, 0);
        }
        // SIGKILL was sent as the loop ended; its delivery is the kernel's, a moment later. A
        // loop that had waited out its grace would leave the tool for its own 20 s.
        EXPECT_TRUE(waitUntil([&] { return processGone(pid); }, 5000));
        EXPECT_TRUE(waitUntil([&] { return journalGone.load(); }));
        if (!processGone(pid)) ::kill(pid, SIGKILL);
    }
}
