#include "Program.hpp"
#include "QtPump.hpp"
#include "QtRunLoop.hpp"
#include "SleepService.hpp"
#include "TempDir.hpp"

#include <atomic>
#include <csignal>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <sys/stat.h>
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

namespace {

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

// A quit during a power-tool read does not wait out the workers' grace: the loop's end kills
// the tool with what it started, and the worker lets go at once.
TEST(QtRunLoop, ItsEndKillsTheToolAWorkerWaitsForInsteadOfWaitingOutTheGrace) {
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
            QtRunLoop loop(std::chrono::seconds(10));
            Handle refresh =
                SleepService::refresh(loop, Calendar::utc(), [](std::vector<SleepNight>) {},
                                      {tool, "", std::make_shared<WatchedJournal>(journalGone)});
            ASSERT_TRUE(pumpUntil([&] { return std::filesystem::exists(temp / "pid"); }, 30000));
            std::ifstream(temp / "pid") >> pid;
            ASSERT_GT(pid, 0);
        }
        // SIGKILL was sent as the loop ended; its delivery is the kernel's, a moment later. A
        // loop that had waited out its grace would leave the tool for its own 20 s.
        EXPECT_TRUE(pumpUntil([&] { return processGone(pid); }, 5000));
        EXPECT_TRUE(pumpUntil([&] { return journalGone.load(); }));
        if (!processGone(pid)) ::kill(pid, SIGKILL);
    }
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
