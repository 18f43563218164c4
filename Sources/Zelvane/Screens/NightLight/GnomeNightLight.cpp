#include "GnomeNightLight.hpp"

#include "Files.hpp"
#include "Gio.hpp"
#include "Log.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace zelvane {

namespace {

// The keys we write, in the order we write them.
constexpr const char* enabledKey = "night-light-enabled";
constexpr const char* automaticKey = "night-light-schedule-automatic";
constexpr const char* fromKey = "night-light-schedule-from";
constexpr const char* toKey = "night-light-schedule-to";
constexpr const char* temperatureKey = "night-light-temperature";
constexpr const char* keys[] = {enabledKey, automaticKey, fromKey, toKey, temperatureKey};

// A manual schedule from 04:00 to 03:59:24 covers the whole day, so the desktop shows the
// temperature at once and keeps it.
constexpr const char* wholeDayFrom = "4.0";
constexpr const char* wholeDayTo = "3.99";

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

} // namespace

bool GnomeNightLight::available() {
    GSettingsSchema* found = lookUpSchema();
    if (!found) return false;
    gio()->g_settings_schema_unref(found);
    return true;
}

GnomeNightLight::GnomeNightLight(std::filesystem::path saved)
    : saved_(std::move(saved), {std::begin(keys), std::end(keys)}, ' ', "GNOME's") {
    sessionBus(); // the settings store shares it; a bus that goes away must not end us
    if (GSettingsSchema* found = lookUpSchema()) {
        settings_ = gio()->g_settings_new_full(found, nullptr, nullptr);
        gio()->g_settings_schema_unref(found);
    }
    if (!settings_) return;
    // A run that ended without giving the user's values back left them here.
    if (auto values = saved_.leftOver()) giveBack(*values, {});
    saved_.forget();
}

GnomeNightLight::~GnomeNightLight() {
    if (settings_) gio()->g_object_unref(settings_);
}

std::optional<std::string> GnomeNightLight::current(const char* key) const {
    GVariant* value = gio()->g_settings_get_value(settings_, key);
    if (!value) return std::nullopt;
    std::string text = printVariant(value);
    gio()->g_variant_unref(value);
    return text;
}

void GnomeNightLight::set(const char* key, const std::string& text) {
    GVariant* now = gio()->g_settings_get_value(settings_, key);
    if (!now) return;
    Variant value = parseVariant(gio()->g_variant_get_type(now), text);
    std::string before = printVariant(now);
    gio()->g_variant_unref(now);
    if (!value) return;
    std::string wanted = printVariant(value.get());
    saved_.wrote(key, wanted);
    if (before == wanted) return; // setters compare, then write
    Log::debug(std::string("GNOME night light: ") + key + " = " + wanted);
    if (gio()->g_settings_set_value(settings_, key, value.get())) ++writes_;
}

bool GnomeNightLight::saveUserValues() {
    UserValues values;
    for (const char* key : keys) {
        GVariant* own = gio()->g_settings_get_user_value(settings_, key);
        values[key] = own ? std::optional(printVariant(own)) : std::nullopt;
        if (own) gio()->g_variant_unref(own);
    }
    return saved_.keep(std::move(values));
}

void GnomeNightLight::giveBack(const UserValues& values, const std::set<std::string>& except) {
    for (auto& [key, value] : values) {
        if (except.count(key)) continue;
        if (!value) {
            gio()->g_settings_reset(settings_, key.c_str());
            continue;
        }
        GVariant* now = gio()->g_settings_get_value(settings_, key.c_str());
        if (!now) continue;
        Variant parsed = parseVariant(gio()->g_variant_get_type(now), *value);
        gio()->g_variant_unref(now);
        if (parsed) gio()->g_settings_set_value(settings_, key.c_str(), parsed.get());
    }
    gio()->g_settings_sync();
}

void GnomeNightLight::write(const Look& look, const std::function<double(DisplayID)>&) {
    if (!settings_ || leftToDesktop()) return;
    if (!saved_.kept() && !saveUserValues()) return; // never write what cannot be given back
    long kelvin = std::clamp<long>(std::lround(look.kelvin), minimumKelvin, maximumKelvin);
    set(enabledKey, "true");
    set(automaticKey, "false");
    set(fromKey, wholeDayFrom);
    set(toKey, wholeDayTo);
    set(temperatureKey, std::to_string(kelvin));
    gio()->g_settings_sync();
}

bool GnomeNightLight::leftToDesktop() {
    if (!settings_) return false;
    return saved_.leftToDesktop([this](const std::string& key) { return current(key.c_str()); });
}

void GnomeNightLight::restore() {
    if (!settings_ || !saved_.kept()) return;
    leftToDesktop(); // a key the user changed since is theirs now
    giveBack(*saved_.kept(), saved_.changedByUser());
    saved_.givenBack();
}

std::optional<unsigned> GnomeNightLight::currentTemperature() {
    GSettingsSchema* found = lookUpSchema();
    if (!found) return std::nullopt;
    GSettings* settings = gio()->g_settings_new_full(found, nullptr, nullptr);
    gio()->g_settings_schema_unref(found);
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
