/*
 * Drives GNOME's night light by writing its GSettings keys, and reads what the screens show from
 * the colour plugin's D-Bus properties. A look becomes a map from key to printed value, and apply
 * writes the entries that differ from the current settings. The user's own values travel in the
 * same kind of map, where an empty entry means that the user had set nothing and the key is reset.
 * Values are compared as text, so they are first brought to one printed form.
 */
#include "GnomeNightLight.hpp"

#include "Gio.hpp"
#include "Log.hpp"

#include <algorithm>
#include <cmath>

namespace zelvane {

namespace {

// The keys we write, in the order we write them.
constexpr const char* enabledKey = "night-light-enabled";
constexpr const char* automaticKey = "night-light-schedule-automatic";
constexpr const char* fromKey = "night-light-schedule-from";
constexpr const char* toKey = "night-light-schedule-to";
constexpr const char* temperatureKey = "night-light-temperature";
constexpr const char* keys[] = {enabledKey, automaticKey, fromKey, toKey, temperatureKey};

// A manual schedule from 12:00 to 11:59:24 covers the whole day, so the desktop shows the
// temperature at once and keeps it. The colour plugin ends its "disable until tomorrow" when
// the schedule's end passes: at noon, after every morning, so the pause holds all night.
constexpr const char* wholeDayFrom = "12.0";
constexpr const char* wholeDayTo = "11.99";

constexpr const char* colorService = "org.gnome.SettingsDaemon.Color";
constexpr const char* colorPath = "/org/gnome/SettingsDaemon/Color";

// Returns a reference the caller must release, or null. A schema that lacks one of our keys is
// treated as not installed, because GSettings ends the whole program when asked for an unknown
// schema or key.
GSettingsSchema* lookUpSchema() {
    if (!gio()) return nullptr;
    GSettingsSchemaSource* source = gio()->g_settings_schema_source_get_default();
    if (!source) return nullptr;
    GSettingsSchema* found =
        gio()->g_settings_schema_source_lookup(source, GnomeNightLight::schema, TRUE);
    if (!found) return nullptr;
    for (const char* key : keys) {
        if (!gio()->g_settings_schema_has_key(found, key)) {
            gio()->g_settings_schema_unref(found);
            return nullptr;
        }
    }
    return found;
}

GSettings* openSettings() {
    GSettingsSchema* found = lookUpSchema();
    if (!found) return nullptr;
    // The nulls choose the default backend and the schema's own path. The settings object holds
    // its own reference to the schema, so ours can be dropped at once.
    GSettings* settings = gio()->g_settings_new_full(found, nullptr, nullptr);
    gio()->g_settings_schema_unref(found);
    return settings;
}

// Takes over the reference to the value and releases it, so calls can be nested around a GSettings
// getter. Null, which the getter returns for a key without a user value, becomes an empty
// optional.
std::optional<std::string> printed(GVariant* value) {
    if (!value) return std::nullopt;
    std::string text = printVariant(value);
    gio()->g_variant_unref(value);
    return text;
}

} // namespace

bool GnomeNightLight::available() {
    GSettingsSchema* found = lookUpSchema();
    if (!found) return false;
    gio()->g_settings_schema_unref(found);
    return true;
}

GnomeNightLight::GnomeNightLight(std::filesystem::path saved)
    : NightLightOutput(std::move(saved), {std::begin(keys), std::end(keys)}, {}, ' ', "GNOME's") {
    sessionBus(); // the settings store shares it; a bus that goes away must not end us
    settings_ = openSettings();
    refresh();
}

GnomeNightLight::~GnomeNightLight() {
    if (settings_) gio()->g_object_unref(settings_);
}

// Keeps the plugin's answers, so desktopPause reports the pause as it was at the last refresh
// without asking the bus.
void GnomeNightLight::refresh() {
    Shown now = shown();
    disabledUntilTomorrow_ = now.disabledUntilTomorrow;
    supported_ = now.supported;
}

std::optional<std::string> GnomeNightLight::desktopPause() const {
    if (!disabledUntilTomorrow_) return std::nullopt;
    return "until tomorrow";
}

// The effective value: the user's where one is set, otherwise the default.
std::optional<std::string> GnomeNightLight::current(const std::string& key) {
    return printed(gio()->g_settings_get_value(settings_, key.c_str()));
}

// An empty value stands for a key the user had not set, so the current value is then compared with
// the default.
bool GnomeNightLight::showsUserValue(const std::string& key,
                                     const std::optional<std::string>& value) {
    // GNOME's settings panel stores a value even where it equals the default.
    std::optional<std::string> wanted =
        value ? canonical(key.c_str(), *value)
              : printed(gio()->g_settings_get_default_value(settings_, key.c_str()));
    return current(key) == wanted;
}

// Parses the text as the key's own type and prints it again, so that 12 and 12.0 come out the same
// for a key that holds a double. Text that does not parse is returned unchanged.
std::string GnomeNightLight::canonical(const char* key, const std::string& text) const {
    GVariant* now = gio()->g_settings_get_value(settings_, key);
    if (!now) return text;
    Variant value = parseVariant(gio()->g_variant_get_type(now), text);
    gio()->g_variant_unref(now);
    return value ? printVariant(value.get()) : text;
}

std::optional<NightLightOutput::Values> GnomeNightLight::userValues() {
    Values values;
    // Each key gets an entry, empty where the user has set nothing; apply later turns such an
    // entry into a reset rather than a stored copy of the default.
    for (const char* key : keys)
        values[key] = printed(gio()->g_settings_get_user_value(settings_, key));
    return values;
}

NightLightOutput::Values GnomeNightLight::lookValues(const Look& look) {
    long kelvin = std::clamp<long>(std::lround(look.kelvin), minimumKelvin, maximumKelvin);
    // By day the switch alone is turned off. The schedule and temperature are left out of the map,
    // so apply does not touch them.
    if (look.kelvin >= Look::day.kelvin) return {{enabledKey, "false"}};
    return {{enabledKey, "true"},
            {automaticKey, "false"},
            {fromKey, canonical(fromKey, wholeDayFrom)},
            {toKey, canonical(toKey, wholeDayTo)},
            {temperatureKey, std::to_string(kelvin)}};
}

bool GnomeNightLight::apply(const Values& values, const std::set<std::string>& except, bool) {
    // The schedule before the switch, so that the desktop never shows a half-made night.
    for (const char* key : {automaticKey, fromKey, toKey, temperatureKey, enabledKey}) {
        auto entry = values.find(key);
        // A key missing from the map is left as it is, unlike a key with an empty value, which is
        // reset below.
        if (entry == values.end() || except.count(key)) continue;
        if (!entry->second) {
            // Resets just where a user value exists, so that writes_ counts real changes.
            if (printed(gio()->g_settings_get_user_value(settings_, key))) {
                gio()->g_settings_reset(settings_, key);
                ++writes_;
            }
            continue;
        }
        GVariant* now = gio()->g_settings_get_value(settings_, key);
        if (!now) continue;
        // The key's current type guides the parser: a plain 3400 is read as the unsigned number
        // the temperature key holds, not as a signed one.
        Variant value = parseVariant(gio()->g_variant_get_type(now), *entry->second);
        bool same = value && printVariant(now) == printVariant(value.get());
        gio()->g_variant_unref(now);
        if (!value || same) continue; // setters compare, then write
        Log::debug(std::string("GNOME night light: ") + key + " = " + printVariant(value.get()));
        if (!gio()->g_settings_set_value(settings_, key, value.get())) return false;
        ++writes_;
    }
    // GSettings hands writes to its backend asynchronously. This waits until they are through, so
    // they are not lost if the process ends soon after.
    gio()->g_settings_sync();
    return true;
}

// Asks three separate questions of up to 1500 ms each, so a plugin that hangs can hold the caller
// for about 4.5 seconds. A missing temperature stays empty, and a missing pause counts as not
// paused.
GnomeNightLight::Shown GnomeNightLight::shown() {
    Shown now;
    const char* interface = colorService;
    now.kelvin = kelvinProperty(colorService, colorPath, interface, "Temperature", 1500);
    now.disabledUntilTomorrow =
        booleanProperty(colorService, colorPath, interface, "DisabledUntilTomorrow", 1500)
            .value_or(false);
    // Only newer colour plugins say it; an older one can tint wherever it runs.
    now.supported = booleanProperty(colorService, colorPath, interface, "NightLightSupported", 1500)
                        .value_or(true);
    return now;
}

// Opens settings of its own because it is static and has no instance to borrow them from. Empty
// when the schema is absent or night light is switched off, so a stored temperature that is not in
// use is not reported.
std::optional<unsigned> GnomeNightLight::settingsTemperature() {
    GSettings* settings = openSettings();
    if (!settings) return std::nullopt;
    std::optional<unsigned> result;
    GVariant* enabled = gio()->g_settings_get_value(settings, enabledKey);
    if (enabled && gio()->g_variant_get_boolean(enabled)) {
        GVariant* kelvin = gio()->g_settings_get_value(settings, temperatureKey);
        if (kelvin) result = gio()->g_variant_get_uint32(kelvin);
        if (kelvin) gio()->g_variant_unref(kelvin);
    }
    if (enabled) gio()->g_variant_unref(enabled);
    gio()->g_object_unref(settings);
    return result;
}

} // namespace zelvane
