// The program's own record of display events, and what the sleep history learns from it.
#include "DisplayEvents.hpp"
#include "EngineFixture.hpp"
#include "EventLines.hpp"
#include "Files.hpp"
#include "Program.hpp"
#include "ScheduleReport.hpp"
#include "SleepLog.hpp"
#include "SleepService.hpp"
#include "TempDir.hpp"
#include "TestTime.hpp"
#include "VirtualRunLoop.hpp"

#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mutex>
#include <sstream>
#include <sys/stat.h>

using namespace zelvane;
using namespace zelvane::testing;

namespace {

const Calendar madrid = zone("Europe/Madrid");

// A source that the test speaks for.
class FakeActivity : public DisplayActivity {
  public:
    void observe(std::function<void(DisplaySource, bool)> changed) override {
        changed_ = std::move(changed);
    }
    void say(DisplaySource source, bool on) {
        if (changed_) changed_(source, on);
    }

  private:
    std::function<void(DisplaySource, bool)> changed_;
};

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        result.push_back(line);
    return result;
}

class DisplayEventsTest : public ::testing::Test {
  protected:
    TempDir temp;
    std::filesystem::path file = temp / "Zelvane" / DisplayEventLog::fileName;
    VirtualRunLoop loop{local(madrid, "2026-10-20 22:00")};
    FakeActivity session, x11;
    std::unique_ptr<DisplayEventRecorder> recorder;

    DisplayEventRecorder& makeRecorder() {
        recorder = std::make_unique<DisplayEventRecorder>(loop, file, [] { return madrid; });
        recorder->listen(session);
        recorder->listen(x11);
        return *recorder;
    }
    void TearDown() override { recorder.reset(); }
};

} // namespace

TEST_F(DisplayEventsTest, EverySourceWritesLocalTimesAcrossTheChangeAndRepeatsOnce) {
    makeRecorder();
    struct Step {
        const char* wall; // Madrid; the clocks go back from 03:00 to 02:00 on the 25th
        int extraSeconds;
        FakeActivity* from;
        DisplaySource source;
        bool on;
    } steps[] = {
        {"2026-10-24 23:10", 0, &session, DisplaySource::screenSaver, false},
        {"2026-10-24 23:11", 0, &session, DisplaySource::lock, false},         // repeat
        {"2026-10-24 23:12", 0, &x11, DisplaySource::x11ScreenSaver, false},   // repeat
        {"2026-10-25 02:30", 0, &session, DisplaySource::screenSaver, true},   // first 02:30
        {"2026-10-25 02:40", 0, &session, DisplaySource::sleep, false},        // (+0200)
        {"2026-10-25 02:40", 3600, &session, DisplaySource::sleep, true},      // 02:40 again
        {"2026-10-25 02:41", 3600, &x11, DisplaySource::x11ScreenSaver, true}, // repeat
        {"2026-10-25 07:55", 0, &session, DisplaySource::lock, false},
        {"2026-10-25 07:56", 0, &session, DisplaySource::lock, true},
    };
    for (const Step& step : steps) {
        loop.advanceTo(local(madrid, step.wall) + double(step.extraSeconds));
        step.from->say(step.source, step.on);
    }
    EXPECT_EQ(lines(readText(file)), (std::vector<std::string>{
                                         "2026-10-24 23:10:00 +0200 Display is turned off",
                                         "2026-10-25 02:30:00 +0200 Display is turned on",
                                         "2026-10-25 02:40:00 +0200 Display is turned off",
                                         "2026-10-25 02:40:00 +0100 Display is turned on",
                                         "2026-10-25 07:55:00 +0100 Display is turned off",
                                         "2026-10-25 07:56:00 +0100 Display is turned on",
                                     }));
    // A program started again knows the last event: a repeat stays unwritten.
    recorder.reset();
    makeRecorder();
    loop.advance(60);
    session.say(DisplaySource::screenSaver, true);
    EXPECT_EQ(lines(readText(file)).size(), 6u);
}

TEST_F(DisplayEventsTest, TheRecordIsAppendedNotRewritten) {
    makeRecorder();
    session.say(DisplaySource::screenSaver, false);
    struct stat before;
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    loop.advance(8 * 3600);
    session.say(DisplaySource::screenSaver, true);
    struct stat after;
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(lines(readText(file)).size(), 2u);
}

TEST_F(DisplayEventsTest, TrimKeepsTheLastSixtyDays) {
    // One night a day for 70 days, the last ending this morning.
    std::string planted;
    Instant now = loop.now();
    for (int day = 70; day >= 1; --day) {
        planted += SleepLog::eventLine(now - day * 86400.0 + 3600, false, madrid);
        planted += SleepLog::eventLine(now - day * 86400.0 + 9 * 3600, true, madrid);
    }
    writeText(file, planted);
    makeRecorder();
    session.say(DisplaySource::sleep, false);
    auto kept = lines(readText(file));
    ASSERT_FALSE(kept.empty());
    for (const std::string& line : kept)
        EXPECT_GE(*SleepLog::parseTimestamp(line), now - DisplayEventLog::keptFor) << line;
    // Days 60 to 1 kept whole (day 60 began an hour after the cut), and the new event.
    EXPECT_EQ(kept.size(), 60u * 2 + 1);
    EXPECT_EQ(kept.back(), "2026-10-20 22:00:00 +0200 Display is turned off");
    // Appending carries on into the trimmed file; the next trim is a day away.
    struct stat trimmed;
    ::stat(file.c_str(), &trimmed);
    loop.advance(8 * 3600);
    session.say(DisplaySource::sleep, true);
    struct stat after;
    ::stat(file.c_str(), &after);
    EXPECT_EQ(trimmed.st_ino, after.st_ino);
    EXPECT_EQ(lines(readText(file)).size(), kept.size() + 1);

    // Less than a day past the 60 days: left as it is.
    writeText(file, SleepLog::eventLine(now - 60.5 * 86400, true, madrid));
    recorder.reset();
    makeRecorder();
    ::stat(file.c_str(), &trimmed);
    session.say(DisplaySource::sleep, false);
    ::stat(file.c_str(), &after);
    EXPECT_EQ(trimmed.st_ino, after.st_ino);
    EXPECT_EQ(lines(readText(file)).size(), 2u);
}

TEST_F(DisplayEventsTest, ACrashBetweenTwoEventsLosesNeither) {
    Instant first = loop.now();
    // The first program writes an event and is killed without any chance to clean up.
    EXPECT_EXIT(
        {
            DisplayEventLog log(file);
            log.record(false, first, madrid);
            ::raise(SIGKILL);
        },
        ::testing::KilledBySignal(SIGKILL), "");
    // The next one carries on.
    DisplayEventLog log(file);
    EXPECT_FALSE(log.record(false, first + 60, madrid)); // still the same kind
    EXPECT_TRUE(log.record(true, first + 8 * 3600, madrid));
    EXPECT_EQ(lines(readText(file)),
              (std::vector<std::string>{"2026-10-20 22:00:00 +0200 Display is turned off",
                                        "2026-10-21 06:00:00 +0200 Display is turned on"}));
}

TEST_F(DisplayEventsTest, ATornLastLineIsNotGluedOnto) {
    // A power loss in the middle of a line leaves part of it.
    writeText(file, "2026-10-19 23:00:00 +0200 Display is turned off\n2026-10-20 07:0");
    DisplayEventLog log(file);
    EXPECT_FALSE(log.record(false, loop.now(), madrid)); // the last whole event was an off
    EXPECT_TRUE(log.record(true, loop.now() + 9 * 3600, madrid));
    EXPECT_EQ(lines(readText(file)),
              (std::vector<std::string>{"2026-10-19 23:00:00 +0200 Display is turned off",
                                        "2026-10-20 07:0",
                                        "2026-10-21 07:00:00 +0200 Display is turned on"}));
}

// Anything but a regular file in the record's place is refused at once and said once: a FIFO
// without a reader would block the program for good, and nothing is written into one that has
// a reader or into a device.
TEST_F(DisplayEventsTest, ARecordThatIsNotARegularFileIsRefusedWithoutBlocking) {
    int reader = -1;
    struct Case {
        const char* what;
        std::function<void()> make;
    } cases[] = {
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0); }},
        {"a FIFO with a reader",
         [&] {
             ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0);
             reader = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
             ASSERT_GE(reader, 0);
         }},
        {"a link to a device", [&] { std::filesystem::create_symlink("/dev/null", file); }},
        {"a directory", [&] { std::filesystem::create_directories(file); }},
    };
    Instant now = loop.now();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(file);
        std::filesystem::create_directories(file.parent_path());
        c.make();
        EXPECT_EXIT(
            {
                ::alarm(60); // bounds only a failure: a working record never waits
                DisplayEventLog log(file);
                bool wrote = log.record(false, now, madrid) | log.record(true, now + 3600, madrid);
                std::exit(wrote ? 1 : 0);
            },
            ::testing::ExitedWithCode(0),
            "^Zelvane: display events not recorded: [^\n]* is not a regular file\n$");
        if (reader >= 0) {
            char byte;
            EXPECT_LT(::read(reader, &byte, 1), 1);
            ::close(reader);
            reader = -1;
        }
    }
}

// A line comes at least a minute after the last of its kind: a flood costs a line a minute of
// each kind, and an event that comes too soon is written when the minute is over, unless the
// display went back meanwhile. So a lock, a glance and a lock again still end in the night.
TEST_F(DisplayEventsTest, EachKindIsWrittenAtMostOnceAMinuteAndTheLastStateIsNotLost) {
    struct Step {
        double at; // seconds after 23:00
        bool on;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
        std::vector<std::string> lines; // after the steps and two quiet minutes
    } cases[] = {
        {"a lock, a glance and a lock again",
         {{0, false}, {30, true}, {50, false}, {8 * 3600, true}},
         {"2026-10-20 23:00:00 +0200 Display is turned off",
          "2026-10-20 23:00:30 +0200 Display is turned on",
          "2026-10-20 23:01:00 +0200 Display is turned off",
          "2026-10-21 07:00:00 +0200 Display is turned on"}},
        {"a blip within the minute",
         {{0, false}, {20, true}, {40, false}, {45, true}},
         {"2026-10-20 23:00:00 +0200 Display is turned off",
          "2026-10-20 23:00:20 +0200 Display is turned on"}},
        {"the same kind again and again",
         {{0, false}, {10, false}, {70, false}, {75, true}},
         {"2026-10-20 23:00:00 +0200 Display is turned off",
          "2026-10-20 23:01:15 +0200 Display is turned on"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(file);
        loop.advanceTo(local(madrid, "2026-10-20 23:00"));
        Instant start = loop.now();
        makeRecorder();
        for (const Step& step : c.steps) {
            loop.advanceTo(start + step.at);
            session.say(DisplaySource::screenSaver, step.on);
        }
        loop.advance(120);
        EXPECT_EQ(lines(readText(file)), c.lines);
        loop.advance(86400); // the next case's evening
    }

    // A flood of one event a second for ten minutes.
    std::filesystem::remove_all(file);
    makeRecorder();
    Instant start = loop.now();
    for (int second = 0; second < 600; ++second) {
        loop.advanceTo(start + second);
        session.say(DisplaySource::screenSaver, second % 2 == 1);
    }
    loop.advance(120);
    auto written = eventsOf(readText(file));
    ASSERT_LE(written.size(), 22u);
    std::optional<Instant> last[2];
    for (const auto& event : written) {
        if (last[event.on]) {
            EXPECT_GE(secondsBetween(*last[event.on], event.date), 60.0);
        }
        last[event.on] = event.date;
    }
    EXPECT_TRUE(written.back().on); // the flood's last word
}

// A record that grew large (from a flood, or an older program) is read from its end: its
// newest nights count, and the next event trims it to its newest half.
TEST_F(DisplayEventsTest, ALargeRecordIsReadFromItsEndAndTrimmedToItsNewestHalf) {
    Instant now = loop.now();
    std::string old; // past what a stored file may hold, weeks before the nights
    for (int line = 0; old.size() < largestStoredFile * 3 / 2; ++line)
        old += SleepLog::eventLine(now - 55 * 86400.0 + line * 20.0, line % 2 == 1, madrid);
    std::string nights;
    for (int back = 5; back >= 1; --back) {
        nights += SleepLog::eventLine(now - back * 86400.0 + 3600, false, madrid);
        nights += SleepLog::eventLine(now - back * 86400.0 + 9.5 * 3600, true, madrid);
    }
    writeText(file, old + nights);
    auto fresh =
        SleepLog::nights(SleepService::readEvents({temp / "no-tool", file, nullptr}, now), madrid);
    ASSERT_GE(fresh.size(), 5u);
    for (int back = 5; back >= 1; --back)
        EXPECT_EQ(fresh[fresh.size() - size_t(back)].asleep, now - back * 86400.0 + 3600);

    makeRecorder();
    session.say(DisplaySource::screenSaver, false);
    std::string kept = readText(file);
    EXPECT_LE(kept.size(), DisplayEventLog::largestSize / 2 + 64);
    EXPECT_EQ(kept.substr(kept.size() - nights.size() - 48, nights.size()), nights);
    EXPECT_EQ(lines(kept).back(), "2026-10-20 22:00:00 +0200 Display is turned off");
}

TEST_F(DisplayEventsTest, DisplayPowerIsPolledOnceAMinuteWhileNoOtherSourceHoldsItOff) {
    makeRecorder();
    int probes = 0;
    std::optional<bool> power = true;
    recorder->poll([&] {
        ++probes;
        return power;
    });
    loop.advance(59);
    EXPECT_EQ(probes, 0);
    loop.advance(1);
    EXPECT_EQ(probes, 1);
    EXPECT_EQ(lines(readText(file)),
              std::vector<std::string>{"2026-10-20 22:01:00 +0200 Display is turned on"});
    power = false;
    loop.advance(60);
    EXPECT_EQ(probes, 2);
    // The screensaver speaks: polling pauses until it says the display is back.
    session.say(DisplaySource::screenSaver, false);
    power = true; // the power state would contradict it
    loop.advance(30 * 60);
    EXPECT_EQ(probes, 2);
    session.say(DisplaySource::screenSaver, true);
    power = false;
    loop.advance(60);
    EXPECT_EQ(probes, 3);
    power = std::nullopt; // the display stopped answering
    loop.advance(120);
    EXPECT_EQ(probes, 5);
    EXPECT_EQ(lines(readText(file)), (std::vector<std::string>{
                                         "2026-10-20 22:01:00 +0200 Display is turned on",
                                         "2026-10-20 22:02:00 +0200 Display is turned off",
                                         "2026-10-20 22:32:00 +0200 Display is turned on",
                                         "2026-10-20 22:33:00 +0200 Display is turned off",
                                     }));
}

namespace {

// Five nights from 23:10 to 06:55 before today, in the current zone.
std::string fiveNights() {
    Calendar calendar = Calendar::current();
    date::local_days today = calendar.day(systemNow());
    std::string text;
    for (int back = 5; back >= 1; --back) {
        text += SleepLog::eventLine(calendar.at(today - date::days(back), 23, 10), false, calendar);
        text +=
            SleepLog::eventLine(calendar.at(today - date::days(back - 1), 6, 55), true, calendar);
    }
    return text;
}

std::string afterFirstLine(const std::string& text) {
    return text.substr(text.find('\n') + 1);
}

} // namespace

TEST(DisplayEventRecordInTheReport, LearnsTheBedtimeAsFromThePowerLog) {
    std::string nights = fiveNights();
    TempDir fromRecord, fromTool;
    writeText(fromRecord / "Zelvane" / DisplayEventLog::fileName, nights);
    writeText(fromTool / "log.txt", nights);
    writeText(fromTool / "pmset", "#!/bin/sh\ncat " + quoted((fromTool / "log.txt").string()));
    ::chmod((fromTool / "pmset").c_str(), 0755);

    std::ostringstream recordReport, toolReport;
    ScheduleReport::run(
        std::nullopt, recordReport,
        {fromRecord / "Zelvane", fromRecord / "no-tool", "/usr/share/zoneinfo/zone.tab"});
    ScheduleReport::run(std::nullopt, toolReport,
                        {fromTool / "Zelvane", fromTool / "pmset", "/usr/share/zoneinfo/zone.tab"});
    EXPECT_NE(recordReport.str().find("\nBedtime: 23:15 (learned from 5 nights), "),
              std::string::npos)
        << recordReport.str();
    // The first line is the present moment, read a moment apart.
    EXPECT_EQ(afterFirstLine(recordReport.str()), afterFirstLine(toolReport.str()));

    // The program itself, with nothing but the record (and no power-management tool).
    auto result = runProgram("XDG_DATA_HOME=" + quoted(fromRecord.path()) + " " +
                             quoted(ZELVANE_BINARY) + " --print-schedule");
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(result.output.find("\nBedtime: 23:15 (learned from 5 nights), "), std::string::npos)
        << result.output;
}

namespace {

// A journal that answers with fixed lines and remembers the window it was asked for.
class FakeJournal : public SleepJournal {
  public:
    explicit FakeJournal(std::string lines) : lines_(std::move(lines)) {}
    std::vector<SleepLog::DisplayEvent> displayEvents(Instant from, Instant to) const override {
        std::lock_guard lock(mutex_); // asked on a worker
        asked_.push_back({from, to});
        return eventsOf(lines_);
    }
    std::vector<std::pair<Instant, Instant>> asked() const {
        std::lock_guard lock(mutex_);
        return asked_;
    }

  private:
    std::string lines_;
    mutable std::mutex mutex_;
    mutable std::vector<std::pair<Instant, Instant>> asked_;
};

class EngineRefreshTest : public EngineFixture {};

} // namespace

TEST_F(EngineRefreshTest, TheRefreshMergesTheRecordAndTheJournal) {
    // Two nights the journal knows (before the program ran), one the record holds.
    auto journal =
        std::make_shared<FakeJournal>(SleepLog::eventLine(at("2026-10-13 23:20"), false, calendar) +
                                      SleepLog::eventLine(at("2026-10-14 07:00"), true, calendar) +
                                      SleepLog::eventLine(at("2026-10-14 23:05"), false, calendar) +
                                      SleepLog::eventLine(at("2026-10-15 06:50"), true, calendar));
    writeText(temp / "Zelvane" / DisplayEventLog::fileName,
              // The record ends in a torn line: the journal's text still starts on its own.
              SleepLog::eventLine(at("2026-10-16 23:10"), false, calendar) +
                  SleepLog::eventLine(at("2026-10-17 07:10"), true, calendar) + "2026-10-1");
    engine = Engine::create(*store,
                            {loop, displays, nullptr, appearance, locationManager, systemEvents,
                             [this] { return calendar; }, zoneTable, powerTool, nullptr, journal});
    engine->start();
    loop.finishBackgroundWork();
    auto keys = [](const std::vector<SleepNight>& nights) {
        std::vector<std::string> result;
        for (const SleepNight& night : nights)
            result.push_back(night.night);
        return result;
    };
    std::vector<std::string> expected{"2026-10-13", "2026-10-14", "2026-10-16"};
    EXPECT_EQ(keys(engine->history()), expected);
    EXPECT_EQ(keys(store->loadHistory()), expected);
    EXPECT_EQ(engine->snapshot()->bedtimeSource, (BedtimeSource{BedtimeSource::learned, 3}));
    ASSERT_EQ(journal->asked().size(), 1u);
    EXPECT_EQ(journal->asked()[0].second, at("2026-10-17 15:00"));
    EXPECT_EQ(secondsBetween(journal->asked()[0].first, journal->asked()[0].second), 60 * 86400.0);
}
