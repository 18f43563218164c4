/*
 * Checks how settings and sleep history are turned into JSON, read back and kept on disk.
 * StoredForm handles text alone: settings are read member by member with defaults for what is
 * unusable, while history is taken whole or not at all. SettingsStore adds the files: it loads at
 * construction, writes when an update changes something, and moves a damaged file aside before
 * writing over it. The store tests each work in their own temporary directory and often open a
 * second store on it, because only a fresh one shows what really reached the disk.
 */
#include "Files.hpp"
#include "Settings.hpp"
#include "TempDir.hpp"
#include "TestTime.hpp"

#include <cmath>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace zelvane;
using namespace zelvane::testing;
using nlohmann::json;

namespace {

// Text that does not decode at all is recorded as a failure together with the text, and defaults
// are returned so that the calling test can go on to its other cases.
Settings decode(const std::string& text) {
    auto settings = StoredForm::decodeSettings(text);
    EXPECT_TRUE(settings) << text;
    return settings.value_or(Settings{});
}

// Sets the four optional members bedtimeOverride, location, pausedUntil and wakeTime, and moves
// warmth, brightness and the login flag away from their defaults. locationOverride stays unset,
// and the test for it adds it. The dates are whole seconds, since a fraction would not survive
// being stored and the round trips would fail.
Settings everythingSet() {
    Settings settings;
    settings.warmth = Warmth::strong;
    settings.bedtimeOverride = 1380;
    settings.displayBrightness = {{"37D8832A-2D66-02CA-B9F7-8F30A301B230", 0.8}};
    settings.location = SavedLocation{40.4168, -3.7038, utc("2026-10-17 18:00:00")};
    settings.pausedUntil = utc("2026-10-17 19:00:00");
    settings.wakeTime = utc("2026-10-17 05:10:00");
    settings.loginItemSetUp = true;
    return settings;
}

} // namespace

// The third date of the loop tells rounding down from rounding towards zero: half a second after
// 1969-12-31 23:59:59 is -0.5 seconds from 1970. Rounding down gives -1 and so 23:59:59 again,
// whereas dropping the fraction would give 0, the first second of 1970.
TEST(StoredForm, DatesAreWholeSecondsInUTC) {
    EXPECT_EQ(StoredForm::isoDate(utc("2026-10-17 18:04:05") + 0.75), "2026-10-17T18:04:05Z");
    // A fraction is cut towards the past, before 1970 as after it.
    for (auto [at, text] : {std::pair{"2024-02-29 00:00:00", "2024-02-29T00:00:00Z"},
                            {"2026-12-31 23:59:59", "2026-12-31T23:59:59Z"},
                            {"1969-12-31 23:59:59", "1969-12-31T23:59:59Z"}})
        EXPECT_EQ(StoredForm::isoDate(utc(at) + 0.5), text) << at;
    EXPECT_EQ(StoredForm::parseISODate("2026-10-17T18:04:05Z"), utc("2026-10-17 18:04:05"));
    // Reading accepts one form only. A fraction, a blank for the T, a missing Z, an offset that
    // means the same as Z, and a day that does not exist are all refused, not repaired.
    for (const char* bad : {"2026-10-17T18:04:05.5Z", "2026-10-17 18:04:05Z", "2026-10-17T18:04:05",
                            "2026-10-17T18:04:05+00:00", "2026-02-30T00:00:00Z", "tomorrow", ""})
        EXPECT_FALSE(StoredForm::parseISODate(bad)) << bad;
}

TEST(StoredForm, SettingsReadForgivingly) {
    // The version alone is enough for a full set of defaults.
    EXPECT_EQ(decode(R"({"version":2})"), Settings{});
    // An unusable member falls back to its default and leaves its neighbours alone. Types are not
    // converted: 0 is not false and "1380" is not 1380. Integers are neither rounded nor wrapped,
    // so 1380.5, 1e30 and 9223372036854775808, one more than a signed 64-bit integer can hold, all
    // leave bedtimeOverride unset.
    struct Case {
        const char* text;
        // A predicate and not a whole expected value, so that a case states just the member it is
        // about.
        std::function<bool(const Settings&)> holds;
    } cases[] = {
        {R"({"version":2,"warmth":"strong"})", [](auto& s) { return s.warmth == Warmth::strong; }},
        {R"({"version":2,"warmth":"Strong"})", [](auto& s) { return s.warmth == Warmth::medium; }},
        {R"({"version":2,"warmth":3})", [](auto& s) { return s.warmth == Warmth::medium; }},
        {R"({"version":2,"warmth":null})", [](auto& s) { return s.warmth == Warmth::medium; }},
        {R"({"version":2,"darkModeAtNight":false})", [](auto& s) { return !s.darkModeAtNight; }},
        {R"({"version":2,"darkModeAtNight":null})", [](auto& s) { return s.darkModeAtNight; }},
        {R"({"version":2,"darkModeAtNight":0})", [](auto& s) { return s.darkModeAtNight; }},
        {R"({"version":2})", [](auto& s) { return !s.weTurnedDarkOn && s.dimKeyboard; }},
        {R"({"version":2,"bedtimeOverride":"1380"})", [](auto& s) { return !s.bedtimeOverride; }},
        {R"({"version":2,"bedtimeOverride":1380.5})", [](auto& s) { return !s.bedtimeOverride; }},
        {R"({"version":2,"bedtimeOverride":1e30})", [](auto& s) { return !s.bedtimeOverride; }},
        {R"({"version":2,"bedtimeOverride":9223372036854775808})",
         [](auto& s) { return !s.bedtimeOverride; }},
        {R"({"version":2,"bedtimeOverride":60})", [](auto& s) { return s.bedtimeOverride == 60; }},
        {R"({"version":2,"displayBrightness":{"a":0.5,"b":"x"}})",
         [](auto& s) { return s.displayBrightness.empty(); }},
        {R"({"version":2,"displayBrightness":{"a":0.5,"b":1}})",
         [](auto& s) {
             // The map is taken whole or not at all: in the case before, the text "x" under "b"
             // also costs the good 0.5 under "a". Here both are numbers, and the integer 1 is
             // accepted as a double.
             return s.displayBrightness.size() == 2 && s.displayBrightness.at("b") == 1;
         }},
        {R"({"version":2,"location":{"latitude":1,"longitude":2},"warmth":"gentle"})",
         [](auto& s) { return !s.location && s.warmth == Warmth::gentle; }},
        {R"({"version":2,"location":{"latitude":1,"longitude":2,"updated":"2026-10-17T18:00:00Z"}})",
         [](auto& s) { return s.location && s.location->longitude == 2; }},
        {R"({"version":2,"pausedUntil":"2026-10-17T19:00:00.250Z"})",
         [](auto& s) { return !s.pausedUntil; }},
        {R"({"version":2,"wakeTime":"2026-10-17T05:10:00Z"})",
         [](auto& s) { return s.wakeTime == utc("2026-10-17 05:10:00"); }},
        {R"({"version":1})", [](auto& s) { return s.version == 1; }},
        {R"({"version":"two"})", [](auto& s) { return s.version == 2; }},
        {R"({"version":2,"unknown":[1,2]})", [](auto& s) { return s == Settings{}; }},
    };
    for (const Case& c : cases)
        EXPECT_TRUE(c.holds(decode(c.text))) << c.text;
    // Only a root that is no object, or text that is no JSON, gives no settings at all. That
    // differs from an object full of bad members, which gives defaults.
    EXPECT_FALSE(StoredForm::decodeSettings("[1]"));
    EXPECT_FALSE(StoredForm::decodeSettings("not json"));
}

TEST(StoredForm, AStoredLocationCountsOnlyOnTheEarth) {
    // Both limits are inclusive, so the poles and the 180 degree meridian are kept while 90.0001
    // is dropped. An out-of-range number is not pulled back to the limit; the whole location goes.
    struct Case {
        const char* latitude;
        const char* longitude;
        bool kept;
    } cases[] = {
        {"90", "180", true}, {"-90", "-180", true}, {"90.0001", "0", false},
        {"-91", "0", false}, {"0", "180.5", false}, {"0", "-181", false},
    };
    for (const Case& c : cases) {
        // The coordinates are pasted in as text, so the reader sees the digits exactly as the case
        // gives them.
        std::string text = std::string(R"({"version":2,"location":{"latitude":)") + c.latitude +
                           R"(,"longitude":)" + c.longitude +
                           R"(,"updated":"2026-10-17T18:00:00Z"}})";
        EXPECT_EQ(decode(text).location.has_value(), c.kept) << text;
    }
}

// The place a person set is a member of its own: a reader that does not know it passes it over
// and reads every other member as before, "location" (the location service's) included.
TEST(StoredForm, APlaceTheUserSetIsAMemberOfItsOwn) {
    // Unlike "location", this member needs no "updated" time. It does need both numbers, as
    // numbers and in range; otherwise it counts as unset.
    struct Case {
        const char* member;
        std::optional<Coordinates> read;
    } cases[] = {
        {R"({"latitude":52.52,"longitude":13.405})", Coordinates{52.52, 13.405}},
        {R"({"latitude":-90,"longitude":180})", Coordinates{-90, 180}},
        {R"({"latitude":"52.52","longitude":"13.405"})", std::nullopt},
        {R"({"latitude":91,"longitude":0})", std::nullopt},
        {R"({"latitude":52.52})", std::nullopt},
        {R"([52.52,13.405])", std::nullopt},
    };
    for (const Case& c : cases) {
        std::string text =
            std::string(R"({"version":2,"warmth":"strong","locationOverride":)") + c.member + "}";
        Settings read = decode(text);
        EXPECT_EQ(read.locationOverride, c.read) << text;
        // A refused place must not take the rest of the settings with it, so a neighbouring member
        // is checked in each case.
        EXPECT_EQ(read.warmth, Warmth::strong) << text;
    }

    Settings settings = everythingSet();
    settings.locationOverride = Coordinates{52.52, 13.405};
    json written = json::parse(*StoredForm::encode(settings));
    // The twelve members of everythingSet() and this one.
    EXPECT_EQ(written.size(), 13u);
    EXPECT_EQ(written["locationOverride"], json::parse(R"({"latitude":52.52,"longitude":13.405})"));
    EXPECT_EQ(decode(written.dump()), settings);
    written.erase("locationOverride"); // what a reader that does not know the member sees
    // Without the member, the text must read as the same settings with only the place unset.
    Settings known = settings;
    known.locationOverride.reset();
    EXPECT_EQ(decode(written.dump()), known);
}

TEST(StoredForm, SettingsWriteTheirMembersInKeyOrder) {
    json plain = json::parse(*StoredForm::encode(Settings{}));
    // Eight members are always written. The optional ones are left out when unset, not written as
    // null, while an empty brightness map still appears as {}.
    EXPECT_EQ(plain.size(), 8u);
    EXPECT_FALSE(plain.contains("bedtimeOverride"));
    EXPECT_EQ(plain["displayBrightness"], json::object());

    std::string text = *StoredForm::encode(everythingSet());
    json full = json::parse(text);
    // The eight that are always there and the four optional ones that everythingSet() fills in.
    EXPECT_EQ(full.size(), 12u);
    EXPECT_EQ(full["warmth"], "strong");
    EXPECT_EQ(full["pausedUntil"], "2026-10-17T19:00:00Z");
    EXPECT_EQ(full["location"]["updated"], "2026-10-17T18:00:00Z");
    // Keys appear in ascending order, one member per line.
    std::vector<size_t> positions;
    // The parsed object walks its keys in ascending order, so rising positions prove that the text
    // has them in that order too. The quotes around the key keep a search from stopping at a
    // longer name that begins the same way.
    for (auto& [key, value] : full.items())
        positions.push_back(text.find("\"" + key + "\""));
    EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()));
    EXPECT_NE(text.find("\n  \"bedtimeOverride\": 1380,\n"), std::string::npos);
    EXPECT_EQ(decode(text), everythingSet());

    // The half second is cut on writing, so the value read back is 19:00:00 sharp and differs from
    // the one in memory.
    Settings fractional;
    fractional.pausedUntil = utc("2026-10-17 19:00:00") + 0.5;
    EXPECT_NE(decode(*StoredForm::encode(fractional)), fractional);
}

TEST(StoredForm, NumbersThatJSONCannotHoldWriteNothing) {
    // JSON has no NaN or infinity. One such value, even deep inside a member, makes encode return
    // nothing at all, not a text with a gap.
    Settings nan;
    nan.displayBrightness["x"] = std::nan("");
    EXPECT_FALSE(StoredForm::encode(nan));
    Settings infinite;
    infinite.location = SavedLocation{INFINITY, 0, utc("2026-01-01 00:00")};
    EXPECT_FALSE(StoredForm::encode(infinite));
    Settings precise;
    // This sum is 0.30000000000000004 and not 0.3. It comes back equal only if the number is
    // written with enough digits to identify the double.
    precise.displayBrightness["x"] = 0.1 + 0.2;
    EXPECT_EQ(decode(*StoredForm::encode(precise)), precise);
}

// One record without "awake", or with a night that is not a string, makes the whole history
// unreadable, where settings would drop just that member. Two things are still tolerated: an
// additional member such as "x", and any string as the night, which is not checked to be a date.
TEST(StoredForm, HistoryReadsStrictly) {
    std::vector<SleepNight> history{
        {"2026-10-16", utc("2026-10-16 21:40:00"), utc("2026-10-17 05:55:00")},
        {"2026-10-17", utc("2026-10-17 22:05:00"), utc("2026-10-18 06:10:00")}};
    std::string text = *StoredForm::encode(history);
    EXPECT_EQ(StoredForm::decodeHistory(text), history);
    EXPECT_LT(text.find("\"asleep\""), text.find("\"awake\""));
    EXPECT_LT(text.find("\"awake\""), text.find("\"night\""));
    EXPECT_FALSE(
        StoredForm::decodeHistory(R"([{"night":"2026-10-16","asleep":"2026-10-16T21:40:00Z"}])"));
    EXPECT_FALSE(StoredForm::decodeHistory(R"({"night":"x"})"));
    EXPECT_FALSE(StoredForm::decodeHistory(
        R"([{"night":5,"asleep":"2026-10-16T21:40:00Z","awake":"2026-10-17T05:55:00Z"}])"));
    EXPECT_EQ(
        StoredForm::decodeHistory(
            R"([{"night":"any","asleep":"2026-10-16T21:40:00Z","awake":"2026-10-17T05:55:00Z","x":1}])")
            ->at(0)
            .night,
        "any");
}

// temp has to be declared before directory, because members are initialised in that order and
// directory is built from it. Several levels of the path do not exist at first, so a store must
// create the parents as well.
class SettingsStoreTest : public ::testing::Test {
  protected:
    TempDir temp;
    std::filesystem::path directory = temp / "deep/er/Zelvane";
};

TEST_F(SettingsStoreTest, CreatesItsDirectoryAndStartsWithDefaults) {
    SettingsStore store(directory);
    EXPECT_TRUE(std::filesystem::is_directory(directory));
    EXPECT_EQ(store.settings(), Settings{});
    // Opening a store must not create a settings file; the first update that changes something
    // does.
    EXPECT_FALSE(std::filesystem::exists(store.settingsPath())); // nothing written yet
    EXPECT_EQ(store.settingsPath(), directory / "settings.json");
    EXPECT_EQ(store.historyPath(), directory / "sleep-history.json");
}

// A file without "version" counts as legacy. Its "strong" is readable, yet the store starts with
// defaults and only copies the file to settings-v1.json. The blanks in the text are there on
// purpose: a copy that was parsed and written again would lose them.
TEST_F(SettingsStoreTest, LegacyFileIsBackedUpOnceByteForByte) {
    const std::string legacy = "{ \"warmth\" : \"strong\" }\n";
    writeText(directory / "settings.json", legacy);
    SettingsStore store(directory);
    EXPECT_EQ(store.settings(), Settings{});
    EXPECT_EQ(readText(directory / "settings-v1.json"), legacy);
    EXPECT_EQ(readText(directory / "settings.json"), legacy); // until the next save

    // This is again a file without a version, so a second backup would be due if none existed yet.
    writeText(directory / "settings.json", "{}");
    SettingsStore again(directory);
    EXPECT_EQ(readText(directory / "settings-v1.json"), legacy); // never overwritten
}

TEST_F(SettingsStoreTest, UnreadableFilesGiveDefaultsWithoutBackup) {
    // None of these is a legacy file: two have no object at the root, and the third has a version
    // with an unusable warmth. None may produce a backup.
    for (const char* text : {"[1,2]", "not json", "{\"version\":2,\"warmth\":5}"}) {
        writeText(directory / "settings.json", text);
        SettingsStore store(directory);
        EXPECT_EQ(store.settings(), Settings{}) << text;
        EXPECT_FALSE(std::filesystem::exists(directory / "settings-v1.json")) << text;
    }
    // One bad member next to a good one: the good one counts, and the bad one takes its default.
    writeText(directory / "settings.json", R"({"version":2,"warmth":"gentle","dimKeyboard":"no"})");
    SettingsStore store(directory);
    EXPECT_EQ(store.settings().warmth, Warmth::gentle);
    EXPECT_TRUE(store.settings().dimKeyboard);
}

TEST_F(SettingsStoreTest, UpdateWritesOnlyRealChanges) {
    SettingsStore store(directory);
    store.update([](Settings& s) { s.warmth = Warmth::strong; });
    ASSERT_TRUE(std::filesystem::exists(store.settingsPath()));
    EXPECT_EQ(StoredForm::decodeSettings(readText(store.settingsPath()))->warmth, Warmth::strong);

    // Make the file look old, then check that no-op updates leave it alone.
    struct stat before {};
    // The times are compared in whole seconds, so a rewrite within the second of the first write
    // would go unnoticed. An hour's distance makes any rewrite visible.
    std::filesystem::last_write_time(store.settingsPath(),
                                     std::filesystem::file_time_type::clock::now() -
                                         std::chrono::hours(1));
    ::stat(store.settingsPath().c_str(), &before);
    // Neither update changes a value: the first does nothing, and the second sets what is already
    // set.
    store.update([](Settings&) {});
    store.update([](Settings& s) { s.warmth = Warmth::strong; });
    struct stat after {};
    ::stat(store.settingsPath().c_str(), &after);
    EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
    // Writing in place would change the time, and replacing the file would change the inode, so
    // together the two checks catch both ways of rewriting.
    EXPECT_EQ(before.st_ino, after.st_ino);

    // medium is the default and strong the value already on disk, so both calls are real changes,
    // and a fresh store must see the last one.
    store.update([](Settings& s) { s.warmth = Warmth::medium; });
    store.update([](Settings& s) { s.warmth = Warmth::strong; });
    EXPECT_EQ(SettingsStore(directory).settings().warmth, Warmth::strong);
    // Only the settings file: no temporary file is left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(directory), {}), 1);
}

TEST_F(SettingsStoreTest, FailedWriteKeepsTheValueInMemoryAndTheOldFile) {
    SettingsStore store(directory);
    store.update([](Settings& s) { s.warmth = Warmth::gentle; });
    std::string before = readText(store.settingsPath());
    // Without write permission on the directory no file can be created or replaced in it, while
    // the existing one can still be read.
    std::filesystem::permissions(directory, std::filesystem::perms::owner_read |
                                                std::filesystem::perms::owner_exec);
    store.update([](Settings& s) { s.dimKeyboard = false; });
    // The permissions are restored before the checks, so that the directory can be written and
    // emptied again.
    std::filesystem::permissions(directory, std::filesystem::perms::owner_all);
    EXPECT_FALSE(store.settings().dimKeyboard);
    // Root is not bound by the permission bits, so its write goes through and the file does
    // change. The unchanged bytes can only be expected of other users.
    if (::geteuid() != 0) {
        EXPECT_EQ(readText(store.settingsPath()), before);
    }

    Settings nan;
    store.update([](Settings& s) { s.displayBrightness["x"] = std::nan(""); });
    // NaN is not equal to itself, so the value in memory has to be tested with isnan.
    EXPECT_TRUE(std::isnan(store.settings().displayBrightness.at("x")));
}

TEST_F(SettingsStoreTest, HistoryRoundTripsAndDamageEmptiesIt) {
    SettingsStore store(directory);
    // A missing history file is an empty history, not an error.
    EXPECT_TRUE(store.loadHistory().empty());
    store.saveHistory({});
    // An empty history is still written, as [], so saving it really clears what was stored before.
    EXPECT_EQ(json::parse(readText(store.historyPath())), json::array());
    std::vector<SleepNight> history{
        {"2026-10-16", utc("2026-10-16 21:40:00"), utc("2026-10-17 05:55:00")}};
    store.saveHistory(history);
    EXPECT_EQ(store.loadHistory(), history);
    // The first record is complete and only the second is not, yet the result is empty: no partial
    // history is returned.
    writeText(
        store.historyPath(),
        R"([{"night":"2026-10-16","asleep":"2026-10-16T21:40:00Z","awake":"2026-10-17T05:55:00Z"},{"night":"2026-10-17"}])");
    EXPECT_TRUE(store.loadHistory().empty());
}

TEST(SettingsStoreDirectory, FollowsXDGDataHome) {
    const char* saved = std::getenv("XDG_DATA_HOME");
    // The value is copied because the pointer from getenv may no longer be valid once setenv
    // changes the variable.
    std::string previous = saved ? saved : "";
    std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
    setenv("XDG_DATA_HOME", "/tmp/data-home", 1);
    EXPECT_EQ(SettingsStore::defaultDirectory(), std::filesystem::path("/tmp/data-home/Zelvane"));
    setenv("XDG_DATA_HOME", "relative", 1); // not absolute: ignored, as XDG says
    setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(SettingsStore::defaultDirectory(),
              std::filesystem::path("/home/someone/.local/share/Zelvane"));
    if (saved)
        setenv("XDG_DATA_HOME", previous.c_str(), 1);
    else
        unsetenv("XDG_DATA_HOME");
    // The environment belongs to the whole process, so HOME goes back as well, or later tests
    // would look in a home that is made up.
    setenv("HOME", home.c_str(), 1);
}

namespace {

// A settings file as this version writes it, with every member set.
std::string fullSettingsFile() {
    return *StoredForm::encode(everythingSet());
}

// Only the first occurrence is replaced. A pattern that is not found fails the test, since the
// file would otherwise be written undamaged and its case would prove nothing.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

enum class Kind { regular, fifo, link, directory };

// symlink_status looks at the link itself and opens nothing, so a link to /dev/zero is reported as
// a link and a FIFO does not block. regular is also the answer for whatever the three checks do
// not recognise.
Kind kindAt(const std::filesystem::path& path) {
    auto status = std::filesystem::symlink_status(path);
    if (std::filesystem::is_symlink(status)) return Kind::link;
    if (std::filesystem::is_fifo(status)) return Kind::fifo;
    if (std::filesystem::is_directory(status)) return Kind::directory;
    return Kind::regular;
}

} // namespace

// A damaged settings file costs only what cannot be read: the members that can be read
// survive the next write, and the file itself is kept beside as settings.json.damaged before
// that write. Nothing hangs on a FIFO or runs out of memory on a device or a huge file.
TEST_F(SettingsStoreTest, DamagedSettingsAreKeptAndWhatCanBeReadSurvives) {
    const std::string full = fullSettingsFile();
    const Settings all = everythingSet();
    // Reading stops at the first damage and keeps what was complete by then. Members are stored in
    // key order, so damage in "location" also costs loginItemSetUp, pausedUntil, version, wakeTime
    // and warmth, which come later and take their defaults.
    Settings keptAfterLatitude; // what comes before "location" in key order
    keptAfterLatitude.bedtimeOverride = all.bedtimeOverride;
    keptAfterLatitude.displayBrightness = all.displayBrightness;
    Settings keptAfterTruncation = all; // cut inside "weTurnedDarkOn", the second-last key
    keptAfterTruncation.weTurnedKeyboardAutoOff = false;
    // Here only the value of warmth is bad. The text can still be followed past it, so the later
    // members survive.
    Settings mediumWarmth = all;
    mediumWarmth.warmth = Warmth::medium;
    Settings keptBeforeLogin = keptAfterLatitude; // a whole member, the last before a cut
    keptBeforeLogin.location = all.location;
    // The cut falls inside the brightness map, which is dropped whole, and only the member before
    // it remains.
    Settings keptBeforeBrightness;
    keptBeforeBrightness.bedtimeOverride = all.bedtimeOverride;
    // Gives the file up to and including the text. Cut after "13", the bedtime would still look
    // like a complete number, but its case expects it unset: a number at the very end of a cut
    // file may lack digits.
    auto cutAfter = [&](const std::string& text) {
        return full.substr(0, full.find(text) + text.size());
    };
    // The last closing brace is that of the root, and "zzz" sorts after the other keys, so the
    // known members are complete before the nesting begins. With 64 arrays the depth is 65
    // including the root, one more than a stored file may have, so even the shallow case counts as
    // damaged. 100,000 levels would exhaust the stack of a reader that calls itself once per
    // bracket.
    auto nested = [&](size_t depth) { // an unknown member of arrays within arrays, last
        return full.substr(0, full.rfind('}')) + ",\"zzz\": " + std::string(depth, '[') +
               std::string(depth, ']') + "}";
    };
    // Each case makes something at the path of the settings file and names what a store must still
    // get out of it. The oversized one puts 5 << 20 = 5,242,880 spaces before a good document.
    // Spaces are legal there, so nothing but the size can turn it away.
    struct Case {
        const char* what;
        std::function<void(const std::filesystem::path&)> make;
        Settings expected;
    } cases[] = {
        {"an invalid byte inside warmth",
         [&](auto& p) { writeText(p, replaced(full, "\"strong\"", "\"str\xffong\"")); },
         mediumWarmth},
        {"cut short",
         [&](auto& p) { writeText(p, full.substr(0, full.find("\"weTurnedDarkOn\"") + 20)); },
         keptAfterTruncation},
        {"a number cut short", [&](auto& p) { writeText(p, cutAfter("\"bedtimeOverride\": 13")); },
         Settings{}},
        {"cut after a whole member",
         [&](auto& p) { writeText(p, cutAfter("\"loginItemSetUp\": true,")); }, keptBeforeLogin},
        {"cut inside an object",
         [&](auto& p) { writeText(p, cutAfter("\"37D8832A-2D66-02CA-B9F7-8F30A301B230\": 0")); },
         keptBeforeBrightness},
        {"damage after a number", [&](auto& p) { writeText(p, replaced(full, "1380", "1380x")); },
         Settings{}},
        {"an unknown member nested 100,000 deep", [&](auto& p) { writeText(p, nested(100000)); },
         all},
        {"an unknown member nested 64 deep", [&](auto& p) { writeText(p, nested(64)); }, all},
        {"a number too large for a double",
         [&](auto& p) { writeText(p, replaced(full, "40.4168", "1e400")); }, keptAfterLatitude},
        {"a bare NaN", [&](auto& p) { writeText(p, replaced(full, "40.4168", "NaN")); },
         keptAfterLatitude},
        {"a comment", [&](auto& p) { writeText(p, "// mine\n" + full); }, all},
        {"trailing bytes", [&](auto& p) { writeText(p, full + "}}garbage"); }, all},
        {"a member of the wrong type",
         [&](auto& p) { writeText(p, replaced(full, "\"strong\"", "5")); }, mediumWarmth},
        {"UTF-16",
         [&](auto& p) {
             // The byte order mark of little-endian UTF-16. Each ASCII character then becomes
             // itself followed by a zero byte, so nothing in the file reads as UTF-8 JSON.
             std::string wide = "\xff\xfe";
             for (char c : full)
                 wide += std::string{c, '\0'};
             writeText(p, wide);
         },
         Settings{}},
        {"too large", [&](auto& p) { writeText(p, std::string(5 << 20, ' ') + full); }, Settings{}},
        {"a FIFO", [](auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, Settings{}},
        {"a link to a device", [](auto& p) { std::filesystem::create_symlink("/dev/zero", p); },
         Settings{}},
        {"a directory", [](auto& p) { std::filesystem::create_directories(p / "inside"); },
         Settings{}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from an empty directory, because a damaged copy left by the case before
        // would hide that this one made none.
        std::filesystem::remove_all(directory);
        std::filesystem::create_directories(directory);
        const auto path = directory / "settings.json",
                   damaged = directory / "settings.json.damaged";
        c.make(path);
        // Kind and bytes are noted before the store runs, since its first write moves the original
        // away.
        Kind kind = kindAt(path);
        // Only a regular file is read here: reading a FIFO would wait for a writer, and /dev/zero
        // never ends.
        std::string bytes = kind == Kind::regular ? readText(path) : "";
        SettingsStore store(directory);
        EXPECT_EQ(store.settings(), c.expected);
        EXPECT_FALSE(somethingAt(damaged)); // nothing moves before a write
        // Flipping the flag makes a real change from any starting value. A setting that happened
        // to be equal already would cause no write, and nothing would be moved aside.
        store.update([](Settings& s) { s.darkModeAtNight = !s.darkModeAtNight; });
        ASSERT_TRUE(somethingAt(damaged));
        // The original itself is kept, not a copy of its contents: a FIFO is still a FIFO, a link
        // is still a link.
        EXPECT_EQ(kindAt(damaged), kind);
        if (kind == Kind::regular) {
            EXPECT_EQ(readText(damaged), bytes);
        }
        Settings expected = c.expected;
        expected.darkModeAtNight = !expected.darkModeAtNight;
        // A second store reads the new file, which shows that the rescued members were written
        // along with the change.
        EXPECT_EQ(SettingsStore(directory).settings(), expected);
        EXPECT_EQ(kindAt(damaged), kind); // a clean file is never moved aside
    }
}

// A clean file is never moved aside; members a newer version wrote come back through a
// rewrite; the newest damaged copy replaces an older one.
TEST_F(SettingsStoreTest, CleanFilesStayAndUnknownMembersAreKept) {
    std::filesystem::create_directories(directory);
    const auto path = directory / "settings.json", damaged = directory / "settings.json.damaged";
    json newer = json::parse(fullSettingsFile());
    // A member that Settings has no field for. It has to travel from the file through the store
    // and back into the file.
    newer["futureFeature"] = {{"mode", "sunrise"}, {"steps", 3}};
    writeText(path, newer.dump(2));
    {
        SettingsStore store(directory);
        // The additional member does not disturb reading: the known settings come out complete.
        EXPECT_EQ(store.settings(), everythingSet());
        store.update([](Settings& s) { s.warmth = Warmth::gentle; });
    }
    EXPECT_FALSE(somethingAt(damaged));
    json written = json::parse(readText(path));
    EXPECT_EQ(written["futureFeature"], newer["futureFeature"]);
    EXPECT_EQ(written["warmth"], "gentle");

    // As deep as a stored file may nest: the root object and 63 arrays within each other.
    json deep = json::array();
    // deep starts as one array, and depths 2 to 63 wrap it 62 times more, which makes 63 arrays.
    // With the root object that is 64 levels, just within the limit.
    for (int depth = 2; depth < 64; ++depth)
        deep = json::array({deep});
    newer["futureFeature"] = deep;
    writeText(path, newer.dump(2));
    SettingsStore(directory).update([](Settings& s) { s.warmth = Warmth::medium; });
    EXPECT_FALSE(somethingAt(damaged));
    EXPECT_EQ(json::parse(readText(path))["futureFeature"], deep);

    // Both texts break off after the version, so each update moves the file aside. The second must
    // replace the copy of the first, which the 3 in the final check proves.
    for (const char* text : {"{\"version\":2,", "{\"version\":3,"}) {
        writeText(path, text);
        SettingsStore store(directory);
        store.update([](Settings& s) { s.warmth = Warmth::strong; });
    }
    EXPECT_EQ(readText(damaged), "{\"version\":3,");
}

// A history file that does not read cleanly is kept beside before it is written over, the
// newest such copy only; a clean one is simply replaced.
TEST_F(SettingsStoreTest, DamagedHistoryIsKeptBeforeItIsWrittenOver) {
    std::filesystem::create_directories(directory);
    const auto path = directory / "sleep-history.json",
               damaged = directory / "sleep-history.json.damaged";
    std::vector<SleepNight> night{
        {"2026-10-16", utc("2026-10-16 21:40:00"), utc("2026-10-17 05:55:00")}};
    const std::string good = *StoredForm::encode(night);
    // The wrong root, {}, is valid JSON but no list, so it counts as damage here. The oversized
    // file has a good history behind its spaces and is refused for its size alone.
    struct Case {
        const char* what;
        std::function<void()> make;
    } cases[] = {
        {"cut short", [&] { writeText(path, good.substr(0, good.size() - 20)); }},
        {"a record without awake",
         [&] { writeText(path, R"([{"night":"2026-10-16","asleep":"2026-10-16T21:40:00Z"}])"); }},
        {"an object", [&] { writeText(path, "{}"); }},
        {"too large", [&] { writeText(path, std::string(5 << 20, ' ') + good); }},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Only the file itself is removed. The damaged copy of the previous case stays, so each
        // save also has to replace an older copy, at the end a regular file by a FIFO.
        std::filesystem::remove(path);
        c.make();
        // As with the settings, the original is examined before the save moves it.
        Kind kind = kindAt(path);
        std::string bytes = kind == Kind::regular ? readText(path) : "";
        SettingsStore store(directory);
        EXPECT_TRUE(store.loadHistory().empty());
        store.saveHistory(night);
        // Loading works again straight after the save, so moving the damaged file aside left the
        // path free for a proper one.
        EXPECT_EQ(store.loadHistory(), night);
        ASSERT_TRUE(somethingAt(damaged));
        EXPECT_EQ(kindAt(damaged), kind);
        if (kind == Kind::regular) {
            EXPECT_EQ(readText(damaged), bytes);
        }
    }
    std::filesystem::remove(damaged);
    // The file now holds the good history from the last round. This store saves without loading
    // first, so the decision to move nothing aside cannot depend on an earlier loadHistory.
    SettingsStore store(directory);
    store.saveHistory({});
    EXPECT_FALSE(somethingAt(damaged));
}

// Temporary files of writes cut short by a kill are removed at the next start; one that a
// live writer holds stays, and so does everything else in the directory.
TEST_F(SettingsStoreTest, AbandonedTemporaryFilesAreRemovedAtStart) {
    std::filesystem::create_directories(directory);
    // The first three carry a stored file's name and a six-character ending, which marks a
    // temporary file. ".settings.json.new" has a shorter ending and must stay, as must names that
    // only begin with a dot.
    for (const char* name :
         {".settings.json.AbC123", ".sleep-history.json.x9Yz0Q", ".settings.json.live01",
          "notes.txt", ".hidden", ".settings.json.new", "settings.json"})
        writeText(directory / name, "{\"version\":2}");
    // The descriptor stays open while the store starts, because closing it would give up the lock.
    int live = ::open((directory / ".settings.json.live01").c_str(), O_RDONLY);
    ASSERT_GE(live, 0);
    // An flock lock belongs to the open file, not to the process. A second open of the same file
    // is refused the lock even from within this process, so the test can play the live writer
    // itself.
    ASSERT_EQ(::flock(live, LOCK_EX), 0);
    SettingsStore store(directory);
    ::close(live);
    // Directory order is unspecified; the set makes the comparison independent of it.
    std::set<std::string> names;
    for (auto& entry : std::filesystem::directory_iterator(directory))
        names.insert(entry.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{".settings.json.live01", "notes.txt", ".hidden",
                                            ".settings.json.new", "settings.json"}));
}

// A write that fails is said once on standard error for each distinct failure, not on every
// retry; after a success the same failure is said again.
TEST_F(SettingsStoreTest, FailedWritesAreSaidOncePerFailure) {
    std::filesystem::create_directories(temp / "parent");
    // A plain file in the place of the directory makes every path below it fail with "Not a
    // directory", for root as well, so no permission bits are needed.
    writeText(temp / "parent" / "Zelvane", "a file where the directory should be");
    SettingsStore store(temp / "parent" / "Zelvane");
    // Each round flips a flag, so each one is a real change and a new attempt to write. One
    // history save follows. The return value is what both printed.
    auto updateLines = [&](int changes) {
        ::testing::internal::CaptureStderr();
        for (int i = 0; i < changes; ++i)
            store.update([](Settings& s) { s.dimKeyboard = !s.dimKeyboard; });
        store.saveHistory({});
        return ::testing::internal::GetCapturedStderr();
    };
    const std::string notADirectory = "Zelvane: settings not saved: Not a directory\n"
                                      "Zelvane: sleep history not saved: Not a directory\n";
    // Three failed updates give one settings line, and the history has its own line: the two
    // failures are remembered separately.
    EXPECT_EQ(updateLines(3), notADirectory);
    EXPECT_EQ(updateLines(2), "");
    std::filesystem::remove(temp / "parent" / "Zelvane");
    // Now the directory exists, but settings.json is itself a directory with something in it,
    // which a file cannot simply replace.
    std::filesystem::create_directories(temp / "parent" / "Zelvane" / "settings.json" / "x");
    EXPECT_EQ(updateLines(2), ""); // kept aside as damaged, then written
    EXPECT_TRUE(somethingAt(temp / "parent" / "Zelvane" / "settings.json.damaged"));
    // The same store goes on, so the messages return only because the successful writes in between
    // cleared what it remembered.
    std::filesystem::remove_all(temp / "parent" / "Zelvane");
    writeText(temp / "parent" / "Zelvane", "a file again");
    EXPECT_EQ(updateLines(1), notADirectory);
}

// A value that JSON cannot hold stops the save, which says so as a failed write does.
TEST_F(SettingsStoreTest, ASaveThatCannotEncodeSaysSo) {
    SettingsStore store(temp / "Zelvane");
    ::testing::internal::CaptureStderr();
    store.update([](Settings& s) { s.displayBrightness["x"] = std::nan(""); });
    // Only warmth changes here, but the whole settings are encoded, and the NaN from the update
    // before is still among them.
    store.update([](Settings& s) { s.warmth = Warmth::strong; }); // the same failure: said once
    // An infinite time has no date to be written as, so this record stops the history save in the
    // same way.
    SleepNight endless{"2026-10-17", utc("2026-10-17 23:00"), instantFromSeconds(INFINITY)};
    store.saveHistory({endless});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Zelvane: settings not saved: a value is not a number\n"
              "Zelvane: sleep history not saved: a value is not a number\n");
    // Encoding comes before any file is touched, so a failed save leaves no empty or partial file
    // behind.
    EXPECT_FALSE(somethingAt(store.settingsPath()));
    EXPECT_FALSE(somethingAt(store.historyPath()));
}

TEST(TextLines, SplitAsGetlineReadsThem) {
    using Lines = std::vector<std::string>;
    // A line feed ends a line and does not separate two, so "a\n" is one line and "\n" is one
    // empty line, while "" has none. A carriage return is ordinary text and stays: "a\r\nb\n\n"
    // gives "a\r", "b" and an empty line.
    struct Case {
        const char* text;
        Lines lines;
    };
    for (const Case& c : {Case{"", {}},
                          {"\n", {""}},
                          {"a", {"a"}},
                          {"a\n", {"a"}},
                          {"a\n\nb", {"a", "", "b"}},
                          {"a\r\nb\n\n", {"a\r", "b", ""}}})
        EXPECT_EQ(textLines(c.text), c.lines) << c.text;
}
