#include "Settings.hpp"

#include "Files.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <pwd.h>
#include <unistd.h>

namespace zelvane {

using nlohmann::json;

namespace {

bool finite(Instant instant) {
    return std::isfinite(secondsSince1970(instant));
}

// Each reader yields absent for a missing, null or unreadable member.
const json* member(const json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() || it->is_null() ? nullptr : &*it;
}

std::optional<bool> readBool(const json& object, const char* key) {
    const json* value = member(object, key);
    if (!value || !value->is_boolean()) return std::nullopt;
    return value->get<bool>();
}

std::optional<std::int64_t> readInteger(const json& object, const char* key) {
    const json* value = member(object, key);
    if (!value) return std::nullopt;
    if (value->is_number_unsigned()) { // also counts as an integer: test it first
        auto number = value->get<std::uint64_t>();
        if (number > std::uint64_t(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return std::int64_t(number);
    }
    if (value->is_number_integer()) return value->get<std::int64_t>();
    if (value->is_number_float()) {
        double number = value->get<double>();
        // Whole numbers within range only; 2^63 itself does not fit.
        if (number != std::trunc(number) || !(number >= -9223372036854775808.0) ||
            !(number < 9223372036854775808.0))
            return std::nullopt;
        return std::int64_t(number);
    }
    return std::nullopt;
}

std::optional<double> readNumber(const json& value) {
    if (!value.is_number()) return std::nullopt;
    return value.get<double>();
}

std::optional<std::string> readString(const json& object, const char* key) {
    const json* value = member(object, key);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

std::optional<Instant> readDate(const json& object, const char* key) {
    auto text = readString(object, key);
    return text ? StoredForm::parseISODate(*text) : std::nullopt;
}

std::optional<SavedLocation> readLocation(const json& value) {
    if (!value.is_object()) return std::nullopt;
    const json* latitude = member(value, "latitude");
    const json* longitude = member(value, "longitude");
    auto updated = readDate(value, "updated");
    if (!latitude || !longitude || !updated) return std::nullopt;
    auto lat = readNumber(*latitude), lon = readNumber(*longitude);
    if (!lat || !lon) return std::nullopt;
    return SavedLocation{*lat, *lon, *updated};
}

std::optional<SleepNight> readNight(const json& value) {
    if (!value.is_object()) return std::nullopt;
    auto night = readString(value, "night");
    auto asleep = readDate(value, "asleep");
    auto awake = readDate(value, "awake");
    if (!night || !asleep || !awake) return std::nullopt;
    return SleepNight{*night, *asleep, *awake};
}

std::map<std::string, double> readBrightness(const json& object) {
    const json* value = member(object, "displayBrightness");
    std::map<std::string, double> result;
    if (!value || !value->is_object()) return result;
    for (auto& [key, factor] : value->items()) {
        auto number = readNumber(factor);
        if (!number) return {}; // one bad value costs the whole map
        result[key] = *number;
    }
    return result;
}

std::optional<std::filesystem::path> homeDirectory() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) return entry->pw_dir;
    return std::nullopt;
}

} // namespace

std::string StoredForm::isoDate(Instant instant) {
    auto seconds = date::floor<std::chrono::seconds>(instant);
    return date::format("%Y-%m-%dT%H:%M:%SZ", date::sys_seconds(seconds.time_since_epoch()));
}

std::optional<Instant> StoredForm::parseISODate(std::string_view text) {
    // Exactly yyyy-MM-ddTHH:mm:ssZ; the power log's parser knows the same digits.
    if (text.size() != 20 || text[10] != 'T' || text[19] != 'Z') return std::nullopt;
    std::string logForm(text.substr(0, 10));
    logForm += ' ';
    logForm += text.substr(11, 8);
    logForm += " +0000";
    return SleepLog::parseTimestamp(logForm);
}

std::optional<std::string> StoredForm::encode(const Settings& settings) {
    json object = json::object();
    if (settings.bedtimeOverride) object["bedtimeOverride"] = *settings.bedtimeOverride;
    object["darkModeAtNight"] = settings.darkModeAtNight;
    object["dimKeyboard"] = settings.dimKeyboard;
    json brightness = json::object();
    for (auto& [key, factor] : settings.displayBrightness) {
        if (!std::isfinite(factor)) return std::nullopt;
        brightness[key] = factor;
    }
    object["displayBrightness"] = brightness;
    if (auto& location = settings.location) {
        if (!std::isfinite(location->latitude) || !std::isfinite(location->longitude) ||
            !finite(location->updated))
            return std::nullopt;
        object["location"] = {{"latitude", location->latitude},
                              {"longitude", location->longitude},
                              {"updated", isoDate(location->updated)}};
    }
    object["loginItemSetUp"] = settings.loginItemSetUp;
    for (auto [key, instant] : {std::pair{"pausedUntil", settings.pausedUntil},
                                std::pair{"wakeTime", settings.wakeTime}}) {
        if (!instant) continue;
        if (!finite(*instant)) return std::nullopt;
        object[key] = isoDate(*instant);
    }
    object["version"] = settings.version;
    object["warmth"] = settings.warmth.text();
    object["weTurnedDarkOn"] = settings.weTurnedDarkOn;
    object["weTurnedKeyboardAutoOff"] = settings.weTurnedKeyboardAutoOff;
    return object.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

std::optional<std::string> StoredForm::encode(const std::vector<SleepNight>& history) {
    json array = json::array();
    for (const SleepNight& night : history) {
        if (!finite(night.asleep) || !finite(night.awake)) return std::nullopt;
        array.push_back({{"asleep", isoDate(night.asleep)},
                         {"awake", isoDate(night.awake)},
                         {"night", night.night}});
    }
    return array.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

std::optional<Settings> StoredForm::decodeSettings(std::string_view text) {
    json object = json::parse(text, nullptr, false);
    if (object.is_discarded() || !object.is_object()) return std::nullopt;
    Settings settings;
    if (auto text = readString(object, "warmth"))
        settings.warmth = Warmth::fromText(*text).value_or(Warmth::medium);
    settings.bedtimeOverride = readInteger(object, "bedtimeOverride");
    settings.darkModeAtNight = readBool(object, "darkModeAtNight").value_or(true);
    settings.dimKeyboard = readBool(object, "dimKeyboard").value_or(true);
    settings.displayBrightness = readBrightness(object);
    if (const json* location = member(object, "location"))
        settings.location = readLocation(*location);
    settings.pausedUntil = readDate(object, "pausedUntil");
    settings.wakeTime = readDate(object, "wakeTime");
    settings.weTurnedDarkOn = readBool(object, "weTurnedDarkOn").value_or(false);
    settings.weTurnedKeyboardAutoOff = readBool(object, "weTurnedKeyboardAutoOff").value_or(false);
    settings.loginItemSetUp = readBool(object, "loginItemSetUp").value_or(false);
    settings.version = readInteger(object, "version").value_or(2);
    return settings;
}

std::optional<std::vector<SleepNight>> StoredForm::decodeHistory(std::string_view text) {
    json array = json::parse(text, nullptr, false);
    if (array.is_discarded() || !array.is_array()) return std::nullopt;
    std::vector<SleepNight> history;
    history.reserve(array.size());
    for (const json& element : array) {
        auto night = readNight(element);
        if (!night) return std::nullopt;
        history.push_back(std::move(*night));
    }
    return history;
}

std::filesystem::path SettingsStore::defaultDirectory() {
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    if (dataHome && dataHome[0] == '/') return std::filesystem::path(dataHome) / "Zelvane";
    if (auto home = homeDirectory()) return *home / ".local" / "share" / "Zelvane";
    std::fputs("Zelvane: no home directory to keep settings in\n", stderr);
    std::exit(1);
}

SettingsStore::SettingsStore(std::filesystem::path directory) : directory_(std::move(directory)) {
    std::error_code ignored;
    std::filesystem::create_directories(directory_, ignored);
    settings_ = load();
}

Settings SettingsStore::load() const {
    auto bytes = readFile(settingsURL());
    if (!bytes) return {};
    json generic = json::parse(*bytes, nullptr, false);
    if (!generic.is_discarded() && generic.is_object() && !generic.contains("version")) {
        // A settings file from before versioning: keep one backup, start from defaults.
        writeNewFile(directory_ / "settings-v1.json", *bytes);
        return {};
    }
    return StoredForm::decodeSettings(*bytes).value_or(Settings{});
}

void SettingsStore::update(const std::function<void(Settings&)>& change) {
    Settings changed = settings_;
    change(changed);
    if (changed == settings_) return;
    settings_ = std::move(changed);
    save();
}

void SettingsStore::save() const {
    if (auto bytes = StoredForm::encode(settings_)) writeFileAtomically(settingsURL(), *bytes);
}

std::vector<SleepNight> SettingsStore::loadHistory() const {
    auto bytes = readFile(historyURL());
    if (!bytes) return {};
    return StoredForm::decodeHistory(*bytes).value_or(std::vector<SleepNight>{});
}

void SettingsStore::saveHistory(const std::vector<SleepNight>& history) const {
    if (auto bytes = StoredForm::encode(history)) writeFileAtomically(historyURL(), *bytes);
}

} // namespace zelvane
