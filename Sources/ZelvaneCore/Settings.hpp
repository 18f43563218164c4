#pragma once

#include "Instant.hpp"
#include "Look.hpp"
#include "SleepLog.hpp"
#include "SunCalc.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvane {

// The last exact coordinates from the location service.
struct SavedLocation {
    double latitude = 0;  // degrees north
    double longitude = 0; // degrees east
    Instant updated;      // when they were received
    bool operator==(const SavedLocation&) const = default;
};

struct Settings {
    Warmth warmth = Warmth::medium;
    std::optional<std::int64_t> bedtimeOverride; // minutes after local midnight; absent: automatic
    bool darkModeAtNight = true;
    bool dimKeyboard = true;
    std::map<std::string, double> displayBrightness; // display UUID text to factor (1 = full)
    std::optional<SavedLocation> location;
    // A place the user set (`--location`), used instead of the location service's; stored as
    // "locationOverride", which readers that do not know it pass over.
    std::optional<Coordinates> locationOverride;
    std::optional<Instant> pausedUntil;
    std::optional<Instant> wakeTime; // the last morning wake-up observed live
    bool weTurnedDarkOn = false;
    bool weTurnedKeyboardAutoOff = false;
    bool loginItemSetUp = false;
    std::int64_t version = 2;
    bool operator==(const Settings&) const = default;
};

// The stored forms: indented JSON with keys in ascending order, instants as
// "yyyy-MM-ddTHH:mm:ssZ" in whole seconds.
namespace StoredForm {

std::string isoDate(Instant instant);
std::optional<Instant> parseISODate(std::string_view text);

// Absent when a number cannot be written (NaN or an infinity).
std::optional<std::string> encode(const Settings& settings);
std::optional<std::string> encode(const std::vector<SleepNight>& history);

// Forgiving: every damaged member falls back to its default on its own. Absent only when the
// text is not JSON or not an object.
std::optional<Settings> decodeSettings(std::string_view text);
// Strict: absent when the text is not an array or any record is incomplete.
std::optional<std::vector<SleepNight>> decodeHistory(std::string_view text);

} // namespace StoredForm

// Owns the storage directory, the current settings and the two files in it.
class SettingsStore {
  public:
    // $XDG_DATA_HOME/Zelvane, by default ~/.local/share/Zelvane. Not created here.
    static std::filesystem::path defaultDirectory();

    explicit SettingsStore(std::filesystem::path directory);

    const std::filesystem::path& directory() const { return directory_; }
    const Settings& settings() const { return settings_; }
    std::filesystem::path settingsPath() const { return directory_ / "settings.json"; }
    std::filesystem::path historyPath() const { return directory_ / "sleep-history.json"; }

    // Changes a copy; writes the file only when the copy differs from the current settings.
    void update(const std::function<void(Settings&)>& change);
    void save() const;

    // A history file that does not read cleanly is kept beside as "sleep-history.json.damaged"
    // before it is written over; the same for the settings file.
    std::vector<SleepNight> loadHistory() const;
    void saveHistory(const std::vector<SleepNight>& history) const;

  private:
    Settings load();
    // Writes one stored file, first keeping aside the file on disk when it does not read
    // cleanly; a failure is said once on standard error until a success or another failure.
    void store(const std::filesystem::path& path, const std::string& bytes,
               const std::function<bool(std::string_view)>& readsCleanly, const char* what) const;

    std::filesystem::path directory_;
    Settings settings_;
    std::string unknownMembers_; // a JSON object: members a newer version wrote
};

} // namespace zelvane
