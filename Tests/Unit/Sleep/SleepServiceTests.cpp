#include "SleepService.hpp"
#include "TempDir.hpp"
#include "TestTime.hpp"
#include "VirtualRunLoop.hpp"

#include <atomic>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sstream>
#include <sys/stat.h>
#include <thread>

using namespace zelvane;
using namespace zelvane::testing;

namespace {

const std::string fixtureLog = "2026-10-14 23:00:00 +0200 Notification\tDisplay is turned off\n"
                               "2026-10-15 07:00:00 +0200 Notification\tDisplay is turned on\n";

class SleepServiceTest : public ::testing::Test {
  protected:
    TempDir temp;

    std::filesystem::path script(const std::string& name, const std::string& body) {
        auto path = temp / name;
        writeText(path, "#!/bin/sh\n" + body);
        ::chmod(path.c_str(), 0755);
        return path;
    }
};

} // namespace

TEST_F(SleepServiceTest, ReadsTheToolsOutputWhateverItsExitStatus) {
    writeText(temp / "log.txt", fixtureLog);
    auto printer = script("pmset", "[ \"$1 $2\" = \"-g log\" ] || exit 3\ncat '" +
                                       (temp / "log.txt").string() + "'\necho noise >&2\n");
    auto failing = script("failing", "cat '" + (temp / "log.txt").string() + "'\nexit 1\n");
    const Calendar madrid = zone("Europe/Madrid");
    std::vector<SleepNight> expected{
        {"2026-10-14", utc("2026-10-14 21:00"), utc("2026-10-15 05:00")}};
    EXPECT_EQ(SleepService::readNights(madrid, printer), expected);
    EXPECT_EQ(SleepService::readNights(madrid, failing), expected);
    EXPECT_EQ(SleepService::readNights(madrid, temp / "missing"), std::vector<SleepNight>{});
    EXPECT_EQ(SleepService::readEvents(printer).size(), 2u);
}

TEST_F(SleepServiceTest, LargeOutputIsReadBeforeWaiting) {
    // Far more than a pipe holds: a parent that waited first would stall.
    auto chatty = script("chatty", "i=0; while [ $i -lt 20000 ]; do echo "
                                   "'2026-10-14 12:00:00 +0200 Other traffic of the log line'; "
                                   "i=$((i+1)); done\n"
                                   "echo '2026-10-14 23:00:00 +0200 Display is turned off'\n");
    auto result = runProcess({chatty.string()});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->output.size(), 20000u * 56 + 48);
    EXPECT_EQ(SleepService::readEvents(chatty).size(), 1u);
}

TEST_F(SleepServiceTest, InvalidUTF8DoesNotHideAnEvent) {
    auto broken = script("broken", "printf '2026-10-14 23:00:00 +0200 \\377\\376 Display is turned "
                                   "off\\n\\3772026-10-14 23:30:00 +0200 Display is turned off\\n"
                                   "2026-10-15 07:00:00 +0200 Display is turned on\\n'\n");
    auto events = SleepService::readEvents(broken);
    ASSERT_EQ(events.size(), 2u); // the line starting with a stray byte has no timestamp
    EXPECT_EQ(events[0].date, utc("2026-10-14 21:00"));
    EXPECT_EQ(SleepService::readNights(zone("Europe/Madrid"), broken).size(), 1u);
}

TEST_F(SleepServiceTest, RefreshDeliversOnceOnTheMainThreadLater) {
    VirtualRunLoop loop(utc("2026-10-17 12:00"));
    writeText(temp / "log.txt", fixtureLog);
    for (auto tool :
         {script("pmset", "cat '" + (temp / "log.txt").string() + "'\n"), temp / "absent"}) {
        int calls = 0;
        std::vector<SleepNight> received;
        std::thread::id mainThread = std::this_thread::get_id(), deliveredOn;
        Handle refresh = SleepService::refresh(
            loop, zone("Europe/Madrid"),
            [&](std::vector<SleepNight> nights) {
                ++calls;
                received = nights;
                deliveredOn = std::this_thread::get_id();
            },
            tool);
        EXPECT_EQ(calls, 0); // never before refresh returns
        loop.finishBackgroundWork();
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(deliveredOn, mainThread);
        EXPECT_EQ(received.size(), tool.filename() == "absent" ? 0u : 1u);
    }
}

namespace {

bool gone(pid_t pid) {
    // A killed grandchild may linger as a zombie of whoever adopted it: that counts as gone.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    size_t close = text.rfind(')');
    return text.empty() || (close != std::string::npos && text.substr(close + 2, 1) == "Z");
}

bool goneWithin(pid_t pid, int seconds) {
    for (int i = 0; i < seconds * 100 && !gone(pid); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return gone(pid);
}

pid_t pidIn(const std::filesystem::path& file) {
    std::ifstream in(file);
    pid_t pid = 0;
    in >> pid;
    return pid;
}

// Reads the SigBlk and SigIgn lines of a child's /proc status. The C library keeps its own two
// real-time signals (32 and 33) ignored in children; every signal a program can use must be
// unblocked and at its default.
void expectDefaultSignals(std::istream& lines) {
    std::string name, mask;
    for (const char* expected : {"SigBlk:", "SigIgn:"}) {
        ASSERT_TRUE(lines >> name >> mask);
        EXPECT_EQ(name, expected);
        EXPECT_EQ(std::stoull(mask, nullptr, 16) & ~0x180000000ull, 0u) << name << " " << mask;
    }
}

} // namespace

// A child is bounded: at the time limit it is killed with whatever it started, and at the
// output limit reading stops; what arrived until then counts.
TEST_F(SleepServiceTest, ChildrenAreBoundedInTimeAndOutput) {
    const std::string off = "2026-10-14 23:00:00 +0200 Display is turned off";
    struct Case {
        const char* what;
        std::string body;
        ProcessLimits limits;
        bool timedOut, truncated;
        const char* pidFile; // a process that must be gone afterwards
    } cases[] = {
        {"never exits",
         "echo $$ > child.pid\necho '" + off + "'\nexec sleep 600\n",
         {2, 1 << 20},
         true,
         false,
         "child.pid"},
        {"a grandchild keeps the pipe open",
         "echo '" + off + "'\nsh -c 'echo $$ > grandchild.pid; exec sleep 600' &\nexit 0\n",
         {2, 1 << 20},
         true,
         false,
         "grandchild.pid"},
        {"endless output", "exec yes '" + off + "'\n", {600, 1 << 20}, false, true, nullptr},
        {"exits at once", "echo '" + off + "'\n", {600, 1 << 20}, false, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(temp / "child.pid");
        std::filesystem::remove(temp / "grandchild.pid");
        auto tool = script("tool", "cd '" + temp.path().string() + "'\n" + c.body);
        std::string output;
        auto status = runProcess(
            {tool.string()}, [&](std::string_view piece) { output.append(piece); }, c.limits);
        ASSERT_TRUE(status);
        EXPECT_EQ(status->timedOut, c.timedOut);
        EXPECT_EQ(status->truncated, c.truncated);
        EXPECT_EQ(status->succeeded, !c.timedOut && !c.truncated);
        if (c.truncated)
            EXPECT_EQ(output.size(), c.limits.outputBytes);
        else
            EXPECT_EQ(output, off + "\n");
        if (c.pidFile) {
            pid_t pid = pidIn(temp / c.pidFile);
            ASSERT_GT(pid, 0);
            EXPECT_TRUE(goneWithin(pid, 30));
        }
        // The events of what was read, a cut last line included.
        auto events = SleepService::readEvents(tool, c.limits);
        size_t lines = c.truncated ? c.limits.outputBytes / (off.size() + 1) : 1;
        EXPECT_EQ(events.size(), lines);
    }
}

// The child starts with no signal blocked and none ignored, whatever the parent has.
TEST_F(SleepServiceTest, ChildrenStartWithDefaultSignals) {
    sigset_t block, previous;
    sigemptyset(&block);
    for (int number : {SIGHUP, SIGINT, SIGTERM})
        sigaddset(&block, number);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &previous), 0);
    auto previousTerm = std::signal(SIGTERM, SIG_IGN);
    auto previousPipe = std::signal(SIGPIPE, SIG_IGN);
    auto result = runProcess({"sh", "-c", "exec grep -E '^Sig(Blk|Ign)' /proc/self/status"});
    std::signal(SIGPIPE, previousPipe);
    std::signal(SIGTERM, previousTerm);
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->succeeded);
    std::istringstream lines(result->output);
    expectDefaultSignals(lines);
}

// A program that ends while a worker waits for a child takes the child along.
TEST_F(SleepServiceTest, ChildrenDoNotOutliveTheProgram) {
    auto tool = script("tool", "echo $$\nexec sleep 600\n");
    pid_t program = ::fork();
    if (program == 0) {
        // Output arrives only once the child is being waited for.
        std::atomic<pid_t> child{0};
        std::thread([&] {
            runProcess({tool.string()}, [&](std::string_view piece) {
                child = pid_t(std::stol(std::string(piece)));
            });
        }).detach();
        for (int i = 0; i < 3000 && child == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        writeText(temp / "child.pid", std::to_string(child));
        std::exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(program, &status, 0), program);
    pid_t child = pidIn(temp / "child.pid");
    ASSERT_GT(child, 0);
    EXPECT_TRUE(goneWithin(child, 30));
}

// A detached program is nobody's child, in a session of its own, with no signal blocked and
// none ignored, whatever ours are: it ends on SIGTERM.
TEST_F(SleepServiceTest, DetachedProgramsStartWithDefaultSignalsInASessionOfTheirOwn) {
    sigset_t block, previous;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &previous), 0);
    auto previousHup = std::signal(SIGHUP, SIG_IGN);
    bool started = startDetached({"sh", "-c",
                                  "cd '" + temp.path().string() +
                                      "' && { grep -E '^Sig(Blk|Ign)' /proc/self/status; cut -d' ' "
                                      "-f4,6 /proc/$$/stat; }"
                                      " > report.tmp && mv report.tmp report"})
                       .has_value();
    std::signal(SIGHUP, previousHup);
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ASSERT_TRUE(started);
    for (int i = 0; i < 3000 && !std::filesystem::exists(temp / "report"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::istringstream lines(readText(temp / "report"));
    expectDefaultSignals(lines);
    pid_t parent = 0, session = 0;
    ASSERT_TRUE(lines >> parent >> session);
    EXPECT_NE(parent, ::getpid());
    EXPECT_NE(session, ::getsid(0));

    EXPECT_FALSE(startDetached({"zelvane-no-such-program"}));
    EXPECT_FALSE(startDetached({(temp / "missing").string()}));
    EXPECT_FALSE(startDetached({}));
}
