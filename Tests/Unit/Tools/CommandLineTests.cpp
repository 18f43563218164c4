// The diagnostic words of the real program, without a display.
#include "Program.hpp"
#include "TempDir.hpp"

#include <gtest/gtest.h>
#include <regex>

using namespace zelvane;
using namespace zelvane::testing;

namespace {

// The tests start this program as a process of its own through a shell command line, so the path
// goes through quoted() wherever it is put into a command.
const std::string program = ZELVANE_BINARY;

// Builds the start of a command line; callers append a space and the program's options. The
// display variables are removed rather than emptied, so the session that runs the tests has no
// influence. The fixed zone makes clock times repeatable, and both XDG directories lie in the
// test's own directory, so the user's settings are neither read nor changed.
std::string headless(const TempDir& temp) {
    return "env -u DISPLAY -u WAYLAND_DISPLAY -u XDG_SESSION_TYPE TZ=Europe/Madrid XDG_DATA_HOME=" +
           quoted(temp / "data") + " XDG_CONFIG_HOME=" + quoted(temp / "config") + " " +
           quoted(program);
}

} // namespace

TEST(CommandLine, DumpMenuPrintsTheStoredChoices) {
    TempDir temp;
    // The bedtime is stored in minutes after midnight: 1380 / 60 = 23, so the times line must say
    // 23:00 and the 23:00 row must carry the mark.
    writeText(
        temp / "data/Zelvane/settings.json",
        R"({"version":2,"warmth":"strong","bedtimeOverride":1380,"darkModeAtNight":false,)"
        R"("location":{"latitude":40.4168,"longitude":-3.7038,"updated":"2026-10-17T12:00:00Z"}})");
    // With --gamma beside it, --dump-menu still decides what is printed.
    auto result = runProgram(headless(temp) + " --dump-menu --gamma");
    EXPECT_EQ(result.status, 0);
    std::vector<std::string> lines;
    std::istringstream in(result.output);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    // Two lines checked by themselves plus the 31 of the list below. This must be an ASSERT, as
    // the code after it indexes the first two lines and starts a copy at the third.
    ASSERT_EQ(lines.size(), 33u) << result.output;
    // Without a display no screen can be tinted, and the status line says so rather than a
    // look. The times line depends on the moment: its form only.
    EXPECT_EQ(lines[0], "Screens can't be tinted on this desktop  (grey)");
    // The bedtime is literal because it comes from the settings file. regex_match has to cover the
    // whole line, so extra text on either side fails too.
    EXPECT_TRUE(std::regex_match(
        lines[1], std::regex(R"(Sunset \d\d:\d\d, bedtime 23:00, sunrise \d\d:\d\d  \(grey\))")))
        << lines[1];
    std::vector<std::string> rest(lines.begin() + 2, lines.end());
    // The stored choices show here: Strong and 23:00 are marked, dark mode is not, and a saved
    // location leaves no item asking for one. Brightness has no rows beneath it, as there is no
    // screen.
    std::vector<std::string> expected{
        "-----", "Turn off for an hour", "Turn off until morning", "Preview tonight", "-----",
        "Warmth", "    Gentle (night 2700K)", "    Medium (night 1900K)",
        "    [x] Strong (night 1500K)", "Bedtime", "    Automatic - 23:30 (default for now)",
        "    -----", "    21:00", "    21:30", "    22:00", "    22:30", "    [x] 23:00",
        "    23:30", "    00:00", "    00:30", "    01:00", "    01:30", "    02:00", "Brightness",
        "-----", "Dark mode after sunset",
        // A build tree's copy writes no autostart entry.
        "Open at login (needs an installed copy)  (grey)", "-----", "Set up Comet extension\u2026",
        "-----", "Quit Zelvane"};
    EXPECT_EQ(rest, expected);
    // Nothing was written beside the settings file.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(temp / "data/Zelvane"), {}), 1);
}

TEST(CommandLine, EachWordAnswersOnItsStreamWithItsStatus) {
    enum Stream { out, err };
    struct Case {
        std::string words;
        Stream stream;
        std::string firstLine;
        int status;
    };
    // The version text is joined from two adjacent literals, which compiles only while
    // ZELVANE_VERSION is defined as a quoted string.
    const std::string usage = "Usage: zelvane [OPTION]...", version = "zelvane " ZELVANE_VERSION;
    const Case cases[] = {
        {"--help", out, usage, 0},
        {"-h", out, usage, 0},
        {"--version", out, version, 0},
        {"-V", out, version, 0},
        {"--print-shedule", err, "zelvane: unknown option '--print-shedule'", 2},
        {"-x", err, "zelvane: unknown option '-x'", 2},
        {"--gamma", out, "No screen can be tinted: there is no graphical session", 0},
        {"--print-schedule --gamma", out, "Date must look like 2026-10-17", 0},
        // The word after --print-schedule is its date, whatever it starts with.
        {"--print-schedule --help", out, "Date must look like 2026-10-17", 0},
        // A typo beside a known word starts nothing either; the first option decides.
        {"--gamma --gama", err, "zelvane: unknown option '--gama'", 2},
        {"--help -x", out, usage, 0},
        {"-x --help", err, "zelvane: unknown option '-x'", 2},
        {"--version --verbose", out, version, 0},
    };
    // Each case gets a fresh directory; otherwise a data directory made by an earlier case would
    // fail the check for status 2.
    for (const Case& c : cases) {
        TempDir temp;
        // Standard error goes to a file outside the data directory, so the two streams can be
        // compared separately without disturbing that check.
        auto result = runProgram(headless(temp) + " " + c.words + " 2>" + quoted(temp / "err"));
        std::string error = readText(temp / "err");
        const std::string& shown = c.stream == out ? result.output : error;
        const std::string& other = c.stream == out ? error : result.output;
        // For output without a newline, find returns npos and substr takes the whole text.
        EXPECT_EQ(shown.substr(0, shown.find('\n')), c.firstLine) << c.words;
        EXPECT_EQ(other, "") << c.words;
        EXPECT_EQ(result.status, c.status) << c.words;
        if (c.status == 2) {
            // Here the whole stream is compared, so an unknown option yields exactly two lines.
            EXPECT_EQ(shown, c.firstLine + "\nTry 'zelvane --help'.\n") << c.words;
            // Nothing was started: no store, no settings.
            EXPECT_FALSE(std::filesystem::exists(temp / "data")) << c.words;
        }
    }
}

// The usage lists every word of the README's table, one line each.
TEST(CommandLine, HelpListsEveryWord) {
    TempDir temp;
    std::string usage = runProgram(headless(temp) + " --help").output;
    // The line break with two spaces before the word and the two spaces after it pin the word to
    // the start of its own entry. A mention inside another option's description does not count.
    for (const char* word : {"--print-schedule [yyyy-MM-dd]", "--dump-menu", "--gamma", "--reset",
                             "--verbose", "-h, --help", "-V, --version"})
        EXPECT_NE(usage.find("\n  " + std::string(word) + "  "), std::string::npos) << word;
    EXPECT_EQ(usage.find("--menu-window"), std::string::npos); // the program's own
}

TEST(CommandLine, GammaWithoutADisplaySaysWhyNothingCanBeTinted) {
    TempDir temp;
    auto result = runProgram(headless(temp) + " --gamma");
    // Having nothing to tint is an answer, not a failure, so the status stays 0.
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, "No screen can be tinted: there is no graphical session\n");
}

// The system's own zone database: aliases are links there, or lines of tzdata.zi.
TEST(CommandLine, AnAliasZoneIsScheduledForItsPlace) {
    // The report must name the zone as it was given, not the zone the alias leads to. Etc/GMT-9
    // stands for an offset without a place, so it gets the fallback coordinates and a message.
    const struct {
        const char* zone;
        const char* location; // the report's line
        bool said;            // a word on standard error: a zone of no place
    } cases[] = {
        {"US/Pacific", "Location: 34.0522, -118.2428 (time zone US/Pacific)", false},
        {"Asia/Calcutta", "Location: 22.5333, 88.3667 (time zone Asia/Calcutta)", false},
        {"Europe/Kiev", "Location: 50.4333, 30.5167 (time zone Europe/Kiev)", false},
        {"GB", "Location: 51.5083, -0.1253 (time zone GB)", false},
        {"EST5EDT", "Location: 40.7142, -74.0064 (time zone EST5EDT)", false},
        {"Etc/GMT-9", "Location: 40.4168, -3.7038 (fallback)", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.zone);
        TempDir temp;
        // headless() can't be used here, because it sets TZ to Madrid.
        auto result = runProgram("env TZ=" + std::string(c.zone) +
                                 " XDG_DATA_HOME=" + quoted(temp / "data") + " " + quoted(program) +
                                 " --print-schedule 2026-10-17 2>" + quoted(temp / "said"));
        EXPECT_EQ(result.status, 0);
        EXPECT_NE(result.output.find("\n" + std::string(c.location) + "\n"), std::string::npos)
            << result.output;
        // rfind with position 0 tests only the start of the text. Comparing the result with c.said
        // also requires the message to be absent for the zones that have a place.
        EXPECT_EQ(
            readText(temp / "said").rfind("Zelvane: no place is known for the time zone ", 0) == 0,
            c.said)
            << readText(temp / "said");
    }
    TempDir temp;
    // Checks the place and the clock together: Madrid's sunset at 19:31 would read 10:31 on a
    // Pacific clock nine hours behind, while the zone's own place gives 18:16.
    auto pacific = runProgram("env TZ=US/Pacific XDG_DATA_HOME=" + quoted(temp / "data") + " " +
                              quoted(program) + " --print-schedule 2026-10-17");
    EXPECT_NE(pacific.output.find("Night of 2026-10-17: sunset 18:16,"), std::string::npos)
        << pacific.output; // not Madrid's sun at 10:31
}

TEST(CommandLine, PrintScheduleComesFirst) {
    TempDir temp;
    // --print-schedule wins although it stands second, and it takes --gamma as its date. The exact
    // output shows that neither the menu nor the gamma report was printed.
    auto result = runProgram(headless(temp) + " --dump-menu --print-schedule --gamma");
    EXPECT_EQ(result.output, "Date must look like 2026-10-17\n");
}

TEST(CommandLine, ADisplayThatRefusesUsIsLikeNoDisplay) {
    TempDir temp;
    // Unlike in headless(), a display is named here, but it is one expected to have no server. The
    // last menu item in the output shows that the dump ran to its end.
    auto result = runProgram("DISPLAY=:9876 XDG_DATA_HOME=" + quoted(temp / "data") + " " +
                             quoted(program) + " --dump-menu 2>/dev/null");
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(result.output.find("Quit Zelvane\n"), std::string::npos);
    // The Wayland variables are removed so that the answer is about the X display. It gives a
    // different reason from the one printed when no display is named.
    EXPECT_EQ(runProgram("env -u WAYLAND_DISPLAY -u XDG_SESSION_TYPE DISPLAY=:9876 " +
                         quoted(program) + " --gamma")
                  .output,
              "No screen can be tinted: the X display does not accept a connection\n");
}

TEST(CommandLine, WithoutItsInterfaceModuleTheMenuDumpFailsInOneLine) {
    TempDir temp;
    // A copy of the program with no module beside it or in a prefix.
    std::filesystem::create_directories(temp / "bin");
    std::filesystem::copy_file(program, temp / "bin/zelvane");
    // Replaces the copy's mode, so its owner can run it whatever mode the copying left.
    std::filesystem::permissions(temp / "bin/zelvane", std::filesystem::perms::owner_all);
    // The empty word starts the program without options, which needs the module just as the dump
    // does.
    for (const char* word : {"--dump-menu", ""}) {
        // The order of the redirections matters: standard error first joins the captured stream,
        // then standard output is dropped. The other way round, both would be lost.
        auto result =
            runProgram("env -u DISPLAY -u WAYLAND_DISPLAY XDG_DATA_HOME=" + quoted(temp / "data") +
                       " " + quoted(temp / "bin/zelvane") + " " + word + " 2>&1 >/dev/null");
        EXPECT_NE(result.status, 0) << word;
        // The reason after the colon is left open, but [^\n]+ followed by one line break allows a
        // single line only.
        EXPECT_TRUE(std::regex_match(
            result.output, std::regex("Zelvane: cannot open the user interface module: [^\n]+\n")))
            << word << ": " << result.output;
    }
}
