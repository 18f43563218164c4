/*
 * Checks how settings and sleep nights become JSON text and come back, first as text alone through
 * StoredForm, then on disk through SettingsStore. Settings are read member by member, so a bad one
 * falls back to its default and the rest survive, whereas one bad night voids the whole history. A
 * store reads its file when constructed, holds the value in memory and writes when an update
 * changes it. Several tests therefore open a second store on the same directory to see what
 * reached the disk.
 */
#include "Settings.hpp"
#include "TempDir.hpp"
#include "TestTime.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

using namespace zelvane;
using namespace zelvane::testing;
using nlohmann::json;

namespace {

// Records a failure if the text gives no settings, but returns defaults so that the calling test
// can go on.
Settings decode(const std::string& text) {
    auto settings = StoredForm::decodeSettings(text);
    EXPECT_TRUE(settings) << text;
    return settings.value_or(Settings{});
}

// Fills the four optional members, bedtimeOverride, location, pausedUntil and wakeTime, along with
// others. The times are whole seconds, since a fraction would not survive the round trip.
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

TEST(StoredForm, DatesAreWholeSecondsInUTC) {
    // The fraction is cut off, not rounded: 05.75 seconds are written as 05.
    EXPECT_EQ(StoredForm::isoDate(utc("2026-10-17 18:04:05") + 0.75), "2026-10-17T18:04:05Z");
    EXPECT_EQ(StoredForm::parseISODate("2026-10-17T18:04:05Z"), utc("2026-10-17 18:04:05"));
    // Just the form that isoDate writes is read. A fraction, a space for the T, a missing Z and
    // even an offset of +00:00 are refused, and so is a day that does not exist, such as 30
    // February.
    for (const char* bad : {"2026-10-17T18:04:05.5Z", "2026-10-17 18:04:05Z", "2026-10-17T18:04:05",
                            "2026-10-17T18:04:05+00:00", "2026-02-30T00:00:00Z", "tomorrow", ""})
        EXPECT_FALSE(StoredForm::parseISODate(bad)) << bad;
}

TEST(StoredForm, SettingsReadForgivingly) {
    EXPECT_EQ(decode(R"({"version":2})"), Settings{});
    // Each case spoils or sets a member and looks at what is left. There is no conversion between
    // types: 0 is not false and "1380" is not a number. 9223372036854775808 is one more than a
    // signed 64-bit integer holds, and must give no override instead of wrapping round. Compound
    // members stand or fall whole: the bad "b" also drops "a", and a location without its date is
    // dropped while the warmth beside it is kept.
    struct Case {
        const char* text;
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
             // A brightness written as the integer 1 counts as a number like 0.5, so both entries
             // stay.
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
    // With no JSON object at the root there are no members to fall back on, so the result is
    // empty, not a set of defaults.
    EXPECT_FALSE(StoredForm::decodeSettings("[1]"));
    EXPECT_FALSE(StoredForm::decodeSettings("not json"));
}

TEST(StoredForm, SettingsWriteTheirMembersInKeyOrder) {
    json plain = json::parse(*StoredForm::encode(Settings{}));
    // Unset optional members are left out, not written as null, which makes 8 keys here and 12
    // once all four are set. An empty brightness map is still written, as {}.
    EXPECT_EQ(plain.size(), 8u);
    EXPECT_FALSE(plain.contains("bedtimeOverride"));
    EXPECT_EQ(plain["displayBrightness"], json::object());

    std::string text = *StoredForm::encode(everythingSet());
    json full = json::parse(text);
    EXPECT_EQ(full.size(), 12u);
    EXPECT_EQ(full["warmth"], "strong");
    EXPECT_EQ(full["pausedUntil"], "2026-10-17T19:00:00Z");
    EXPECT_EQ(full["location"]["updated"], "2026-10-17T18:00:00Z");
    // Keys appear in ascending order, one member per line.
    std::vector<size_t> positions;
    // The json type iterates its keys in sorted order, so the positions rise only if the text has
    // the same order. The quotes in the search keep a key from matching inside a longer one.
    for (auto& [key, value] : full.items())
        positions.push_back(text.find("\"" + key + "\""));
    EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()));
    EXPECT_NE(text.find("\n  \"bedtimeOverride\": 1380,\n"), std::string::npos);
    EXPECT_EQ(decode(text), everythingSet());

    // The half second is lost in writing, so what comes back differs from what was stored.
    Settings fractional;
    fractional.pausedUntil = utc("2026-10-17 19:00:00") + 0.5;
    EXPECT_NE(decode(*StoredForm::encode(fractional)), fractional);
}

TEST(StoredForm, NumbersThatJSONCannotHoldWriteNothing) {
    Settings nan;
    // JSON has no NaN or infinity, and the library would write null in their place. Encoding gives
    // no text at all instead.
    nan.displayBrightness["x"] = std::nan("");
    EXPECT_FALSE(StoredForm::encode(nan));
    Settings infinite;
    infinite.location = SavedLocation{INFINITY, 0, utc("2026-01-01 00:00")};
    EXPECT_FALSE(StoredForm::encode(infinite));
    Settings precise;
    // The sum is 0.30000000000000004 and not 0.3, so this fails if numbers are written with too
    // few digits.
    precise.displayBrightness["x"] = 0.1 + 0.2;
    EXPECT_EQ(decode(*StoredForm::encode(precise)), precise);
}

TEST(StoredForm, HistoryReadsStrictly) {
    std::vector<SleepNight> history{
        {"2026-10-16", utc("2026-10-16 21:40:00"), utc("2026-10-17 05:55:00")},
        {"2026-10-17", utc("2026-10-17 22:05:00"), utc("2026-10-18 06:10:00")}};
    std::string text = *StoredForm::encode(history);
    EXPECT_EQ(StoredForm::decodeHistory(text), history);
    // Inside a night the keys are in ascending order too: asleep, awake, night.
    EXPECT_LT(text.find("\"asleep\""), text.find("\"awake\""));
    EXPECT_LT(text.find("\"awake\""), text.find("\"night\""));
    // A missing date, an object in place of the list and a night that is not a string each void
    // the result.
    EXPECT_FALSE(
        StoredForm::decodeHistory(R"([{"night":"2026-10-16","asleep":"2026-10-16T21:40:00Z"}])"));
    EXPECT_FALSE(StoredForm::decodeHistory(R"({"night":"x"})"));
    EXPECT_FALSE(StoredForm::decodeHistory(
        R"([{"night":5,"asleep":"2026-10-16T21:40:00Z","awake":"2026-10-17T05:55:00Z"}])"));
    // The night may be any string, as it is not checked to be a date, and unknown keys such as "x"
    // are ignored.
    EXPECT_EQ(
        StoredForm::decodeHistory(
            R"([{"night":"any","asleep":"2026-10-16T21:40:00Z","awake":"2026-10-17T05:55:00Z","x":1}])")
            ->at(0)
            .night,
        "any");
}

// The directory lies several levels below the temporary one, so the store has to create the
// parents too. temp must be declared first, because members are initialised in order and directory
// is built from it.
class SettingsStoreTest : public ::testing::Test {
  protected:
    TempDir temp;
    std::filesystem::path directory = temp / "deep/er/Zelvane";
};

TEST_F(SettingsStoreTest, CreatesItsDirectoryAndStartsWithDefaults) {
    SettingsStore store(directory);
    EXPECT_TRUE(std::filesystem::is_directory(directory));
    EXPECT_EQ(store.settings(), Settings{});
    EXPECT_FALSE(std::filesystem::exists(store.settingsURL())); // nothing written yet
    EXPECT_EQ(store.settingsURL(), directory / "settings.json");
    EXPECT_EQ(store.historyURL(), directory / "sleep-history.json");
}

TEST_F(SettingsStoreTest, LegacyFileIsBackedUpOnceByteForByte) {
    // An object without a version is what counts as legacy. Its warmth is not taken over: the
    // store starts with defaults and keeps the old text in settings-v1.json.
    const std::string legacy = "{ \"warmth\" : \"strong\" }\n";
    writeText(directory / "settings.json", legacy);
    SettingsStore store(directory);
    EXPECT_EQ(store.settings(), Settings{});
    EXPECT_EQ(readText(directory / "settings-v1.json"), legacy);
    EXPECT_EQ(readText(directory / "settings.json"), legacy); // until the next save

    // This is again a file without a version, so the new store would have reason to back it up;
    // the existing backup has to win.
    writeText(directory / "settings.json", "{}");
    SettingsStore again(directory);
    EXPECT_EQ(readText(directory / "settings-v1.json"), legacy); // never overwritten
}

TEST_F(SettingsStoreTest, UnreadableFilesGiveDefaultsWithoutBackup) {
    // None of these is a legacy file: two are not objects, and the third has a version and merely
    // a bad warmth.
    for (const char* text : {"[1,2]", "not json", "{\"version\":2,\"warmth\":5}"}) {
        writeText(directory / "settings.json", text);
        SettingsStore store(directory);
        EXPECT_EQ(store.settings(), Settings{}) << text;
        EXPECT_FALSE(std::filesystem::exists(directory / "settings-v1.json")) << text;
    }
    // One bad member does not cost the good one: gentle is kept, and dimKeyboard falls back to
    // true.
    writeText(directory / "settings.json", R"({"version":2,"warmth":"gentle","dimKeyboard":"no"})");
    SettingsStore store(directory);
    EXPECT_EQ(store.settings().warmth, Warmth::gentle);
    EXPECT_TRUE(store.settings().dimKeyboard);
}

TEST_F(SettingsStoreTest, UpdateWritesOnlyRealChanges) {
    SettingsStore store(directory);
    store.update([](Settings& s) { s.warmth = Warmth::strong; });
    ASSERT_TRUE(std::filesystem::exists(store.settingsURL()));
    EXPECT_EQ(StoredForm::decodeSettings(readText(store.settingsURL()))->warmth, Warmth::strong);

    // Make the file look old, then check that no-op updates leave it alone.
    struct stat before {};
    // File times are compared in whole seconds, so a rewrite within the same second would go
    // unnoticed. Setting the time back an hour makes it show.
    std::filesystem::last_write_time(
        store.settingsURL(), std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
    ::stat(store.settingsURL().c_str(), &before);
    store.update([](Settings&) {});
    store.update([](Settings& s) { s.warmth = Warmth::strong; });
    struct stat after {};
    ::stat(store.settingsURL().c_str(), &after);
    // The time reveals a rewrite in place, and the inode number reveals a new file moved over the
    // old one.
    EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
    EXPECT_EQ(before.st_ino, after.st_ino);

    store.update([](Settings& s) { s.warmth = Warmth::medium; });
    store.update([](Settings& s) { s.warmth = Warmth::strong; });
    // A fresh store reads from disk, which shows that the last of the two updates was written.
    EXPECT_EQ(SettingsStore(directory).settings().warmth, Warmth::strong);
    // Only the settings file: no temporary file is left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(directory), {}), 1);
}

TEST_F(SettingsStoreTest, FailedWriteKeepsTheValueInMemoryAndTheOldFile) {
    SettingsStore store(directory);
    store.update([](Settings& s) { s.warmth = Warmth::gentle; });
    std::string before = readText(store.settingsURL());
    // Without write permission on the directory no file can be created or replaced in it. The
    // permission is given back before the checks, so that the directory can be cleaned up whatever
    // they find.
    std::filesystem::permissions(directory, std::filesystem::perms::owner_read |
                                                std::filesystem::perms::owner_exec);
    store.update([](Settings& s) { s.dimKeyboard = false; });
    std::filesystem::permissions(directory, std::filesystem::perms::owner_all);
    EXPECT_FALSE(store.settings().dimKeyboard);
    // Root is not bound by permission bits, so its write may succeed and the file may change.
    if (::geteuid() != 0) {
        EXPECT_EQ(readText(store.settingsURL()), before);
    }

    Settings nan;
    // This value cannot be encoded, yet it must stay in memory. The check uses isnan because NaN
    // is not equal even to itself.
    store.update([](Settings& s) { s.displayBrightness["x"] = std::nan(""); });
    EXPECT_TRUE(std::isnan(store.settings().displayBrightness.at("x")));
}

TEST_F(SettingsStoreTest, HistoryRoundTripsAndDamageEmptiesIt) {
    SettingsStore store(directory);
    EXPECT_TRUE(store.loadHistory().empty());
    // Saving an empty history still writes a file, holding an empty list.
    store.saveHistory({});
    EXPECT_EQ(json::parse(readText(store.historyURL())), json::array());
    std::vector<SleepNight> history{
        {"2026-10-16", utc("2026-10-16 21:40:00"), utc("2026-10-17 05:55:00")}};
    store.saveHistory(history);
    EXPECT_EQ(store.loadHistory(), history);
    // The first night is whole and the second lacks both dates. The first is not rescued: the
    // history comes back empty.
    writeText(
        store.historyURL(),
        R"([{"night":"2026-10-16","asleep":"2026-10-16T21:40:00Z","awake":"2026-10-17T05:55:00Z"},{"night":"2026-10-17"}])");
    EXPECT_TRUE(store.loadHistory().empty());
}

TEST(SettingsStoreDirectory, FollowsXDGDataHome) {
    const char* saved = std::getenv("XDG_DATA_HOME");
    // The text is copied before setenv runs, since that may invalidate the pointer from getenv.
    // After this, saved only tells whether the variable was set at all.
    std::string previous = saved ? saved : "";
    std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
    setenv("XDG_DATA_HOME", "/tmp/data-home", 1);
    // These checks are EXPECT and not ASSERT, so a failure does not skip restoring the environment
    // for later tests.
    EXPECT_EQ(SettingsStore::defaultDirectory(), std::filesystem::path("/tmp/data-home/Zelvane"));
    setenv("XDG_DATA_HOME", "relative", 1); // not absolute: ignored, as XDG says
    setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(SettingsStore::defaultDirectory(),
              std::filesystem::path("/home/someone/.local/share/Zelvane"));
    // An unset variable is removed again rather than left as an empty string, which is a different
    // state.
    if (saved)
        setenv("XDG_DATA_HOME", previous.c_str(), 1);
    else
        unsetenv("XDG_DATA_HOME");
    setenv("HOME", home.c_str(), 1);
}
