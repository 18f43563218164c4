// The nights before the program ran, from journal files made at test time.
#include "EventLines.hpp"
#include "JournalFiles.hpp"
#include "Program.hpp"
#include "SleepLog.hpp"
#include "SleepService.hpp"
#include "SystemJournal.hpp"
#include "TempDir.hpp"
#include "TestTime.hpp"

#include <fstream>
#include <grp.h>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace zelvane;
using namespace zelvane::testing;

namespace {

const Calendar madrid = zone("Europe/Madrid");
// A boot id is 32 hex digits. Entries sharing one belong to the same run of the machine, so a
// change of id from one entry to the next is what marks a shutdown and a new start.
const std::string bootZ = "00000000000000000000000000000001";
const std::string bootA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string bootB = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
const std::string bootC = "cccccccccccccccccccccccccccccccc";

// Four boots, the first long before the window; in the others, nights slept through a suspend
// and nights with the machine switched off, among other traffic. `base` is the first day of
// boot A.
std::vector<JournalEntry> machineHistory(const Calendar& calendar, date::local_days base) {
    // Days count from base and may be negative. The calendar turns each wall time into an instant,
    // so with base 1 December, at(-90, 23, 0) is 2 September 23:00 in summer time, while the later
    // boots fall in winter time.
    auto at = [&](int day, int hour, int minute) {
        return calendar.at(base + date::days(day), hour, minute);
    };
    auto noise = [](Instant when, const std::string& boot, const std::string& message) {
        return JournalEntry{when, boot, message, ""};
    };
    // The message id is what makes an entry a sleep; the text is the same as in the noon decoy of
    // boot A.
    auto entered = [](Instant when, const std::string& boot) {
        return JournalEntry{when, boot, "Entering sleep state 'suspend'...", sleepEnteredId};
    };
    auto left = [](Instant when, const std::string& boot) {
        return JournalEntry{when, boot, "System returned from sleep state.", sleepLeftId};
    };
    // Entries stand in time order. Boot A ends on day 2 at 23:30 and boot B starts on day 3 at
    // 07:15, which gives a night with no sleep entry at all. Boot C falls asleep on day 5 and
    // never returns, so that last sleep stays open.
    return {
        noise(at(-90, 8, 0), bootZ, "Linux version 6.1.0"),
        entered(at(-90, 23, 0), bootZ),
        left(at(-89, 7, 0), bootZ),
        noise(at(-89, 8, 0), bootZ, "Journal stopped"),

        noise(at(0, 8, 0), bootA, "Linux version 6.1.0"),
        entered(at(0, 23, 10), bootA),
        left(at(1, 6, 55), bootA),
        // The words without the message id are not a sleep.
        noise(at(1, 12, 0), bootA, "Entering sleep state 'suspend'..."),
        entered(at(1, 23, 20), bootA),
        left(at(2, 7, 5), bootA),
        noise(at(2, 23, 30), bootA, "Journal stopped"),

        noise(at(3, 7, 15), bootB, "Linux version 6.1.0"),
        noise(at(3, 12, 0), bootB, "wlan0: associated"),
        entered(at(3, 22, 50), bootB),
        left(at(4, 6, 40), bootB),
        noise(at(4, 23, 0), bootB, "Journal stopped"),

        noise(at(5, 7, 0), bootC, "Linux version 6.1.0"),
        entered(at(5, 23, 40), bootC),
        noise(at(6, 10, 0), bootC, "still running"),
    };
}

// Holds only for machineHistory with base 1 December in Madrid: five off/on pairs and the open off
// of boot C. Boot A's own start at 08:00 is absent, as the boot before it ended outside the
// window. A change to the entries above must be carried over here by hand.
std::string expectedEvents() {
    return "2026-12-01 23:10:00 +0100 Display is turned off\n"
           "2026-12-02 06:55:00 +0100 Display is turned on\n"
           "2026-12-02 23:20:00 +0100 Display is turned off\n"
           "2026-12-03 07:05:00 +0100 Display is turned on\n"
           "2026-12-03 23:30:00 +0100 Display is turned off\n" // boot A's end
           "2026-12-04 07:15:00 +0100 Display is turned on\n"  // boot B's start
           "2026-12-04 22:50:00 +0100 Display is turned off\n"
           "2026-12-05 06:40:00 +0100 Display is turned on\n"
           "2026-12-05 23:00:00 +0100 Display is turned off\n"
           "2026-12-06 07:00:00 +0100 Display is turned on\n"
           "2026-12-06 23:40:00 +0100 Display is turned off\n";
}

const date::local_days december1{date::year(2026) / date::December / date::day(1)};

// Each test gets a freshly written journal and a fixed present, so the results do not depend on
// the day the tests run.
class JournalTest : public ::testing::Test {
  protected:
    TempDir temp;
    std::filesystem::path file;
    Instant now = local(madrid, "2026-12-10 12:00");

    void SetUp() override {
        // Without the tool that writes journals the test is skipped, but under CI it fails, so
        // that the coverage cannot vanish unnoticed. Both macros return from SetUp and keep the
        // test body from running, so file is set in each body that runs.
        auto made = writeJournal(temp / "system.journal", machineHistory(madrid, december1));
        if (!made) {
            if (std::getenv("CI")) FAIL() << "systemd-journal-remote did not make the journal";
            GTEST_SKIP() << "no systemd-journal-remote";
        }
        file = *made;
    }
};

} // namespace

TEST_F(JournalTest, SleepsAndBootsBecomeDisplayEventsInTheWindow) {
    SystemJournal journal({file});
    // Boot Z lies more than three months back and must leave no trace here.
    EXPECT_EQ(journal.displayEvents(now - SleepService::journalWindow, now),
              eventsOf(expectedEvents()));
    // The window's ends hold: the sleep of day 1 only, with its return.
    EXPECT_EQ(
        journal.displayEvents(local(madrid, "2026-12-01 23:00"), local(madrid, "2026-12-02 07:00")),
        eventsOf("2026-12-01 23:10:00 +0100 Display is turned off\n"
                 "2026-12-02 06:55:00 +0100 Display is turned on\n"));
    // Long before, the one old night alone.
    EXPECT_EQ(
        journal.displayEvents(local(madrid, "2026-09-02 12:00"), local(madrid, "2026-09-04 12:00")),
        eventsOf("2026-09-02 23:00:00 +0200 Display is turned off\n"
                 "2026-09-03 07:00:00 +0200 Display is turned on\n"));
}

TEST_F(JournalTest, NightsComeOutAsTheParserSaysAndTeachTheBedtime) {
    auto journal = std::make_shared<SystemJournal>(std::vector<std::filesystem::path>{file});
    // The tool path does not exist, so the nights can only come from the journal.
    auto nights =
        SleepLog::nights(SleepService::readEvents({"/no/such/tool", "", journal}, now), madrid);
    struct Night {
        const char* key;
        const char* asleep;
        const char* awake;
    } expected[] = {
        {"2026-12-01", "2026-12-01 23:10", "2026-12-02 06:55"}, // suspended
        {"2026-12-02", "2026-12-02 23:20", "2026-12-03 07:05"},
        {"2026-12-03", "2026-12-03 23:30", "2026-12-04 07:15"}, // switched off
        {"2026-12-04", "2026-12-04 22:50", "2026-12-05 06:40"},
        {"2026-12-05", "2026-12-05 23:00", "2026-12-06 07:00"}, // switched off
    };
    // Fatal on a mismatch, because the loop indexes expected by the same i. The sleep begun on 6
    // December has no return and makes no sixth night.
    ASSERT_EQ(nights.size(), std::size(expected));
    for (size_t i = 0; i < nights.size(); ++i) {
        EXPECT_EQ(nights[i].night, expected[i].key);
        EXPECT_EQ(nights[i].asleep, local(madrid, expected[i].asleep)) << expected[i].key;
        EXPECT_EQ(nights[i].awake, local(madrid, expected[i].awake)) << expected[i].key;
    }
    // The bedtime is in minutes after midnight: 23 * 60 + 15 = 1395, with the number of nights
    // beside it. The five bedtimes run from 22:50 to 23:30 with 23:10 in the middle, yet 23:15 is
    // expected.
    EXPECT_EQ(SleepLog::typicalBedtime(nights, now, madrid),
              (SleepLog::LearnedBedtime{23 * 60 + 15, 5}));
}

TEST_F(JournalTest, AJournalThatCannotBeReadGivesNothingAndSaysNothing) {
    writeText(temp / "garbage.journal", std::string(4096, 'x'));
    // Three ways to fail: a path that does not exist, a file that is no journal, and a directory
    // given as a file. Each must end in an empty list, not an exception.
    for (auto files : std::vector<std::vector<std::filesystem::path>>{
             {temp / "missing.journal"}, {temp / "garbage.journal"}, {temp.path()}}) {
        SystemJournal journal(files);
        EXPECT_TRUE(journal.displayEvents(now - SleepService::journalWindow, now).empty());
    }
    // A user outside adm and systemd-journal: the system journal's files are not theirs.
    std::filesystem::copy_file(file, temp / "readable.journal");
    ::chmod((temp / "readable.journal").c_str(), 0644);
    ::chmod(file.c_str(), 0600);
    ::chmod(temp.path().c_str(), 0755);
    // The ids are dropped in the child process of the death test, so the test process keeps its
    // own. Groups go first, since giving up the user id also gives up the right to change them.
    // The readable copy proves that reading still works as this user, so an empty result for the
    // closed file comes from its mode. Exit code 3 means the drop failed, 1 a wrong answer, and
    // the pattern demands an empty stderr.
    EXPECT_EXIT(
        {
            if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                ::setresuid(65534, 65534, 65534) != 0)
                ::_exit(3);
            bool readable = !SystemJournal({temp / "readable.journal"})
                                 .displayEvents(now - SleepService::journalWindow, now)
                                 .empty();
            bool closed =
                SystemJournal({file}).displayEvents(now - SleepService::journalWindow, now).empty();
            ::_exit(readable && closed ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "^$");
}

TEST(SystemJournalOfThisMachine, ReadsWhateverIsThereInTimeOrder) {
    // The real journal, if the machine keeps one: events up to now, in time order.
    Instant now = systemNow();
    // An empty result passes too, and equal times are allowed, so the test holds on a machine with
    // no journal or a busy one.
    auto events = SystemJournal().displayEvents(now - SleepService::journalWindow, now);
    for (size_t i = 0; i < events.size(); ++i) {
        EXPECT_LE(events[i].date, now);
        if (i > 0) {
            EXPECT_LE(events[i - 1].date, events[i].date);
        }
    }
}

TEST(SystemJournalInTheReport, TheProgramLearnsFromTheSystemJournal) {
    // The machine's journal directory replaced by one holding the fixture, in a mount
    // namespace of the program's own.
    TempDir temp;
    // The file holds the id followed by a newline; 32 characters are the id alone. It names the
    // journal's subdirectory and is also given to the entries' writer.
    std::string machine = readText("/etc/machine-id").substr(0, 32);
    Calendar calendar = madrid;
    // The program reads the real clock, so the history is placed relative to today: the five whole
    // nights begin nine to five days ago.
    date::local_days base = calendar.day(systemNow()) - date::days(9);
    auto made = writeJournal(temp / "journal" / machine / "system.journal",
                             machineHistory(calendar, base), machine);
    // Tries the namespace first, as creating one needs privileges that a test run may lack. The
    // bind mount further down also needs an existing directory to cover.
    auto probe = runProgram("unshare -m true 2>/dev/null");
    if (!made || probe.status != 0 || !std::filesystem::is_directory("/var/log/journal")) {
        if (std::getenv("CI")) FAIL() << "no systemd-journal-remote or no mount namespace";
        GTEST_SKIP() << "no systemd-journal-remote or no mount namespace";
    }
    // The command passes through two shells, so the paths are quoted once for the inner one and
    // the whole script again for the outer. The mount comes before the user prefix because it
    // needs the privileges that the prefix gives up. It ends with the namespace. TZ matches the
    // calendar of the entries, and stderr is merged in so that complaints show in the output.
    auto report = [&](const std::string& user, const std::filesystem::path& program) {
        return runProgram(
            "unshare -m sh -c " +
            quoted("mount --bind " + quoted((temp / "journal").string()) +
                   " /var/log/journal && exec " + user +
                   " env TZ=Europe/Madrid XDG_DATA_HOME=" + quoted(temp.path().string()) + " " +
                   quoted(program.string()) + " --print-schedule 2>&1"));
    };
    // The data directory holds no display event record, so the five nights must come from the
    // mounted journal.
    auto result = report("", ZELVANE_BINARY);
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(result.output.find("\nBedtime: 23:15 (learned from 5 nights), "), std::string::npos)
        << result.output;

    // A user outside adm and systemd-journal: the default, and not a word about the journal.
    if (runProgram("setpriv --version >/dev/null 2>&1").status != 0) return;
    ::chmod((temp / "journal" / machine / "system.journal").c_str(), 0600);
    ::chmod(temp.path().c_str(), 0755);
    // The build may lie where that user cannot go (a clone in a 0700 home): a copy it can run.
    auto program = reachableCopy(ZELVANE_BINARY, temp / "bin");
    ASSERT_FALSE(program.empty());
    // Clearing the supplementary groups matters as much as the ids, since membership in a group
    // could still open the journal.
    auto outsider = report("setpriv --reuid=65534 --regid=65534 --clear-groups", program);
    EXPECT_EQ(outsider.status, 0);
    // The default of 23:30 differs from the learned 23:15, so the two outcomes cannot be confused.
    EXPECT_NE(outsider.output.find("\nBedtime: 23:30 (default), "), std::string::npos)
        << outsider.output;
    // Searching backwards from position 0 can match only at the very start, so a warning printed
    // ahead of the report fails this.
    EXPECT_EQ(outsider.output.rfind("Now: level ", 0), 0u) << outsider.output; // nothing before
}
