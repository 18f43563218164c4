#include "Settings.hpp"

#include "Files.hpp"
#include "Log.hpp"
#include "SunCalc.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <unistd.h>

namespace zelvane {

using nlohmann::json;

namespace {

bool finite(Instant instant) {
    return std::isfinite(secondsSince1970(instant));
}

// Each reader yields absent for a missing, null or unreadable member.
const json* member(const json& object, const char* key) {
    // The result points into object, so it may be used only while object lives unchanged.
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
        // A value above the signed maximum reads as absent; the cast below would otherwise turn it
        // negative.
        if (number > std::uint64_t(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return std::int64_t(number);
    }
    if (value->is_number_integer()) return value->get<std::int64_t>();
    // A whole number written with a fraction part is accepted: 1320.0 reads as 1320, 1320.5 as
    // absent.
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

// Finite only: a NaN or an infinity could not be written back, and no later save would be.
std::optional<double> readNumber(const json& value) {
    if (!value.is_number() || !std::isfinite(value.get<double>())) return std::nullopt;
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

std::optional<Coordinates> readPlace(const json& value) {
    if (!value.is_object()) return std::nullopt;
    const json* latitude = member(value, "latitude");
    const json* longitude = member(value, "longitude");
    if (!latitude || !longitude) return std::nullopt;
    Coordinates place;
    if (auto number = readNumber(*latitude))
        place.latitude = *number;
    else
        return std::nullopt;
    if (auto number = readNumber(*longitude))
        place.longitude = *number;
    else
        return std::nullopt;
    if (!onTheEarth(place.latitude, place.longitude)) return std::nullopt;
    return place;
}

std::optional<SavedLocation> readLocation(const json& value) {
    auto place = readPlace(value);
    auto updated = place ? readDate(value, "updated") : std::nullopt;
    if (!updated) return std::nullopt;
    return SavedLocation{place->latitude, place->longitude, *updated};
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

} // namespace

std::string StoredForm::isoDate(Instant instant) {
    // Rounds down to the earlier second, before 1970 too: half a second before the epoch becomes
    // 1969-12-31T23:59:59Z. The instant must be finite, which both encode functions check before
    // they call this.
    auto seconds = date::floor<std::chrono::seconds>(instant);
    // By hand, not date::format: its stream and locale would weigh on the resident program.
    date::sys_seconds at(seconds.time_since_epoch());
    // Flooring to the day keeps at - day between 0 and 86399 seconds, also for dates before 1970.
    date::sys_days day = date::floor<date::days>(at);
    date::year_month_day ymd(day);
    date::hh_mm_ss time(at - day);
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", int(ymd.year()),
                  unsigned(ymd.month()), unsigned(ymd.day()), int(time.hours().count()),
                  int(time.minutes().count()), int(time.seconds().count()));
    return text;
}

std::optional<Instant> StoredForm::parseISODate(std::string_view text) {
    // Exactly yyyy-MM-ddTHH:mm:ssZ; the power log's parser knows the same digits.
    if (text.size() != 20 || text[10] != 'T' || text[19] != 'Z') return std::nullopt;
    // Rewrites "2024-05-01T22:30:00Z" as "2024-05-01 22:30:00 +0000", the 25 characters
    // parseTimestamp needs. That parser also checks the dashes, colons and value ranges, which the
    // test above leaves open.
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
    if (auto& place = settings.locationOverride) {
        if (!std::isfinite(place->latitude) || !std::isfinite(place->longitude))
            return std::nullopt;
        object["locationOverride"] = {{"latitude", place->latitude},
                                      {"longitude", place->longitude}};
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

namespace {

// Declared ahead of its definition because readSettingsFile calls it first.
Settings readSettings(const json& object);

constexpr const char* knownKeys[] = {
    "bedtimeOverride", "darkModeAtNight", "dimKeyboard",    "displayBrightness",
    "location",        "loginItemSetUp",  "pausedUntil",    "version",
    "wakeTime",        "warmth",          "weTurnedDarkOn", "weTurnedKeyboardAutoOff",
    "locationOverride"};

bool known(const std::string& key) {
    for (const char* name : knownKeys)
        if (key == name) return true;
    return false;
}

// Objects and arrays within each other that a stored file may hold; deeper is damage (the
// files are flat, and a writer or a comparison of deeper values would exhaust the stack).
constexpr std::size_t deepestNesting = 64;

// Builds the document as far as it reads: what a parse reached before an error or before
// nesting too deep. An unfinished member is null, which reads as missing.
class Document : public nlohmann::json_sax<json> {
  public:
    json root;
    bool null() override { return add(nullptr); }
    bool boolean(bool value) override { return add(value); }
    bool number_integer(number_integer_t value) override { return add(value); }
    bool number_unsigned(number_unsigned_t value) override { return add(value); }
    bool number_float(number_float_t value, const string_t&) override { return add(value); }
    bool string(string_t& value) override { return add(value); }
    bool binary(binary_t& value) override { return add(json::binary(value)); }
    bool start_object(std::size_t) override { return open(json::object()); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(json::array()); }
    bool end_array() override { return close(); }
    bool key(string_t& name) override {
        key_ = name;
        if (stack_.size() == 1) last_ = name; // the one before is whole: a key follows it
        (*stack_.back())[key_] = nullptr;     // present from here on, null until its value comes
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

    // After a parse that stopped early: the last member of the top-level object may end at
    // the cut (`"bedtimeOverride": 14` of 1410), so it does not count.
    void dropLastMember() {
        if (last_ && root.is_object()) root.erase(*last_);
    }

  private:
    json* place(json value) {
        if (stack_.empty()) {
            root = std::move(value);
            return &root;
        }
        json& parent = *stack_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(value));
            return &parent.back();
        }
        parent[key_] = std::move(value);
        return &parent[key_];
    }
    bool add(json value) {
        place(std::move(value));
        return true;
    }
    bool open(json container) {
        if (stack_.size() >= deepestNesting) return false;
        stack_.push_back(place(std::move(container)));
        return true;
    }
    bool close() {
        stack_.pop_back();
        if (stack_.empty()) last_.reset(); // the whole object was read
        return true;
    }
    std::vector<json*> stack_;
    std::string key_;
    std::optional<std::string> last_;
};

// The whole text as JSON, or a discarded value when it is not JSON or nests too deep.
json parseWhole(std::string_view text) {
    Document document;
    if (!json::sax_parse(text.begin(), text.end(), &document))
        return json(json::value_t::discarded);
    return std::move(document.root);
}

// What a settings file holds, however damaged: the settings that could be read, whether
// every byte read cleanly, and the members this version does not know.
struct SettingsFile {
    std::optional<Settings> settings; // absent: nothing readable, the defaults apply
    bool clean = false;
    bool legacy = false; // an object without "version", from before versioning
    json unknown = json::object();
};

SettingsFile readSettingsFile(std::string_view bytes) {
    SettingsFile file;
    json object = parseWhole(bytes);
    bool parsed = !object.is_discarded();
    if (!parsed) {
        // The members before the damage still count: invalid UTF-8 repaired, comments
        // skipped, and whatever was read before a parse error kept but the last member.
        std::string repaired = repairUTF8(bytes);
        Document partial;
        if (!json::sax_parse(repaired.begin(), repaired.end(), &partial, json::input_format_t::json,
                             true, true))
            partial.dropLastMember();
        object = std::move(partial.root);
    }
    if (!object.is_object()) return file;
    if (parsed && !object.contains("version")) {
        file.legacy = file.clean = true;
        return file;
    }
    file.settings = readSettings(object);
    for (auto& [key, value] : object.items())
        if (!known(key)) file.unknown[key] = value;
    if (!parsed) return file;
    // Clean when every member that is there reads back as it was written.
    auto written = StoredForm::encode(*file.settings);
    json reread = written ? json::parse(*written, nullptr, false) : json();
    file.clean = reread.is_object();
    for (const char* key : knownKeys) {
        auto it = object.find(key);
        if (!file.clean || it == object.end() || it->is_null()) continue;
        auto back = reread.find(key);
        file.clean = back != reread.end() && *back == *it;
    }
    return file;
}

} // namespace

std::optional<Settings> StoredForm::decodeSettings(std::string_view text) {
    json object = parseWhole(text);
    if (object.is_discarded() || !object.is_object()) return std::nullopt;
    return readSettings(object);
}

namespace {

Settings readSettings(const json& object) {
    Settings settings;
    if (auto text = readString(object, "warmth"))
        settings.warmth = Warmth::fromText(*text).value_or(Warmth::medium);
    settings.bedtimeOverride = readInteger(object, "bedtimeOverride");
    settings.darkModeAtNight = readBool(object, "darkModeAtNight").value_or(true);
    settings.dimKeyboard = readBool(object, "dimKeyboard").value_or(true);
    settings.displayBrightness = readBrightness(object);
    if (const json* location = member(object, "location"))
        settings.location = readLocation(*location);
    if (const json* place = member(object, "locationOverride"))
        settings.locationOverride = readPlace(*place);
    settings.pausedUntil = readDate(object, "pausedUntil");
    settings.wakeTime = readDate(object, "wakeTime");
    settings.weTurnedDarkOn = readBool(object, "weTurnedDarkOn").value_or(false);
    settings.weTurnedKeyboardAutoOff = readBool(object, "weTurnedKeyboardAutoOff").value_or(false);
    settings.loginItemSetUp = readBool(object, "loginItemSetUp").value_or(false);
    settings.version = readInteger(object, "version").value_or(2);
    return settings;
}

} // namespace

std::optional<std::vector<SleepNight>> StoredForm::decodeHistory(std::string_view text) {
    json array = parseWhole(text);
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

namespace {

// Said as a failed write is: a NaN or an infinity cannot be written as JSON.
void notEncoded(const std::filesystem::path& path, const char* what) {
    Log::say(std::string(what) + " not saved: a value is not a number", path.string());
}

} // namespace

std::filesystem::path SettingsStore::defaultDirectory() {
    if (auto data = xdgDataHome()) return *data / "Zelvane";
    Log::say("no home directory to keep settings in");
    std::exit(1);
}

SettingsStore::SettingsStore(std::filesystem::path directory) : directory_(std::move(directory)) {
    std::error_code ignored;
    // A failure here does not stop the program: it runs on the defaults, and the next save reports
    // that it cannot write.
    std::filesystem::create_directories(directory_, ignored);
    removeAbandonedTemporaries(directory_);
    // Assigned in the body, not in the initializer list: load() may fill unknownMembers_, which is
    // declared after settings_ and would not be constructed yet. The directory must exist by now
    // too, since load() may write a backup into it.
    settings_ = load();
}

Settings SettingsStore::load() {
    auto bytes = readFile(settingsPath());
    if (!bytes) return {}; // unreadable, too large or not a file: kept aside at the first write
    SettingsFile file = readSettingsFile(*bytes);
    if (file.legacy) {
        // A settings file from before versioning: keep one backup, start from defaults.
        writeNewFile(directory_ / "settings-v1.json", *bytes);
        return {};
    }
    if (!file.unknown.empty()) unknownMembers_ = file.unknown.dump();
    return file.settings.value_or(Settings{});
}

void SettingsStore::update(const std::function<void(Settings&)>& change) {
    Settings changed = settings_;
    change(changed);
    // An unchanged copy writes nothing, so this does not retry an earlier failed save; calling
    // save() does.
    if (changed == settings_) return;
    // Taken over before writing: if the write fails, the new values still apply in memory and go
    // out with the next save.
    settings_ = std::move(changed);
    save();
}

void SettingsStore::save() const {
    auto bytes = StoredForm::encode(settings_);
    if (!bytes) return notEncoded(settingsPath(), "settings");
    if (!unknownMembers_.empty()) {
        // Members of a newer version go back as they came.
        json object = json::parse(*bytes), unknown = json::parse(unknownMembers_);
        for (auto& [key, value] : unknown.items())
            object[key] = value;
        bytes = object.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
    }
    store(
        settingsPath(), *bytes,
        [](std::string_view current) { return readSettingsFile(current).clean; }, "settings");
}

std::vector<SleepNight> SettingsStore::loadHistory() const {
    auto bytes = readFile(historyPath());
    if (!bytes) return {};
    return StoredForm::decodeHistory(*bytes).value_or(std::vector<SleepNight>{});
}

void SettingsStore::saveHistory(const std::vector<SleepNight>& history) const {
    auto bytes = StoredForm::encode(history);
    if (!bytes) return notEncoded(historyPath(), "sleep history");
    store(
        historyPath(), *bytes,
        [](std::string_view current) { return StoredForm::decodeHistory(current).has_value(); },
        "sleep history");
}

void SettingsStore::store(const std::filesystem::path& path, const std::string& bytes,
                          const std::function<bool(std::string_view)>& readsCleanly,
                          const char* what) const {
    // The file on disk decides, not what was read earlier; stored files are small.
    auto current = readFile(path);
    bool damaged = current ? !readsCleanly(*current) : somethingAt(path);
    std::error_code error;
    if (!damaged || keepAsDamaged(path, error)) writeFileAtomically(path, bytes, error);
    // A failure is said once, until a success or another failure.
    if (!error) return Log::settled(path.string());
    Log::say(std::string(what) + " not saved: " + error.message(), path.string());
}

} // namespace zelvane
