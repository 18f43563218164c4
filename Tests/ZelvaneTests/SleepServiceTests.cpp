/*
 * Checks how the sleep log is fetched from an external tool and turned into nights. Shell scripts
 * in a temp directory take the tool's place, so a test controls output, exit status and encoding.
 * readLog returns the tool's text and SleepLog::parse makes nights of it; refresh delivers nights
 * through a run loop, here a virtual one whose background work the test finishes by hand.
 */
#include "Services.hpp"
#include "TempDir.hpp"
#include "TestTime.hpp"
#include "VirtualRunLoop.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace zelvane;
using namespace zelvane::testing;

namespace {

// Off at 23:00 and on at 07:00 make one night, hence the single entry expected after parsing.
// +0200 is Madrid's summer offset, still in force on these dates.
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
    // Exits with 3 before printing unless the first two arguments are -g and log, so the matching
    // text proves the arguments. The noise on stderr must stay out of the result.
    auto printer = script("pmset", "[ \"$1 $2\" = \"-g log\" ] || exit 3\ncat '" +
                                       (temp / "log.txt").string() + "'\necho noise >&2\n");
    EXPECT_EQ(SleepService::readLog(printer), fixtureLog);
    auto failing = script("failing", "cat '" + (temp / "log.txt").string() + "'\nexit 1\n");
    EXPECT_EQ(SleepService::readLog(failing), fixtureLog);
    EXPECT_EQ(SleepService::readLog(temp / "missing"), "");
    EXPECT_EQ(SleepLog::parse(SleepService::readLog(failing), zone("Europe/Madrid")).size(), 1u);
}

TEST_F(SleepServiceTest, LargeOutputIsReadBeforeWaiting) {
    // Far more than a pipe holds: a parent that waited first would stall.
    auto chatty = script("chatty", "i=0; while [ $i -lt 20000 ]; do echo "
                                   "'2026-10-14 12:00:00 +0200 Other traffic of the log line'; "
                                   "i=$((i+1)); done\n");
    // A line is 55 characters and a newline, so 20000 lines make 1,120,000 bytes.
    EXPECT_EQ(SleepService::readLog(chatty).size(), 20000u * 56);
}

TEST_F(SleepServiceTest, InvalidUTF8IsReplaced) {
    // The octal escapes print the bytes FF and FE, which never occur in UTF-8. Each becomes its
    // own U+FFFD (EF BF BD), and the line must still parse.
    auto broken = script("broken", "printf '2026-10-14 23:00:00 +0200 \\377\\376 Display is turned "
                                   "off\\n2026-10-15 07:00:00 +0200 Display is turned on\\n'\n");
    std::string text = SleepService::readLog(broken);
    EXPECT_NE(text.find("+0200 \xEF\xBF\xBD\xEF\xBF\xBD Display"), std::string::npos);
    EXPECT_EQ(SleepLog::parse(text, zone("Europe/Madrid")).size(), 1u);
}

TEST_F(SleepServiceTest, RefreshDeliversOnceOnTheMainThreadLater) {
    VirtualRunLoop loop(utc("2026-10-17 12:00"));
    writeText(temp / "log.txt", fixtureLog);
    // The second path does not exist: the callback must still come once, with no nights.
    for (auto tool :
         {script("pmset", "cat '" + (temp / "log.txt").string() + "'\n"), temp / "absent"}) {
        int calls = 0;
        std::vector<SleepNight> received;
        std::thread::id mainThread = std::this_thread::get_id(), deliveredOn;
        SleepService::refresh(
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
