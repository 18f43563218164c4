#include "KWinNightLight.hpp"

#include "Files.hpp"
#include "Gio.hpp"
#include "KConfigText.hpp"
#include "Log.hpp"

#include <algorithm>
#include <cmath>

namespace zelvane {

namespace {

constexpr std::string_view group = "NightColor";
constexpr const char* keys[] = {"Active", "Mode", "NightTemperature"};

} // namespace

const char* KWinNightLight::path(Interface interface) {
    return interface == Interface::plasma6 ? "/org/kde/KWin/NightLight" : "/ColorCorrect";
}

const char* KWinNightLight::name(Interface interface) {
    return interface == Interface::plasma6 ? "org.kde.KWin.NightLight"
                                           : "org.kde.kwin.ColorCorrect";
}

std::filesystem::path KWinNightLight::defaultConfig() {
    return xdgConfigHome().value_or("/") / "kwinrc";
}

KWinNightLight::KWinNightLight(Interface interface, std::filesystem::path config,
                               std::filesystem::path saved)
    : interface_(interface), config_(std::move(config)),
      saved_(std::move(saved), {std::begin(keys), std::end(keys)}, '=', "KDE's") {
    // A run that ended without giving the user's values back left them here.
    if (auto values = saved_.leftOver()) apply(*values, {});
    saved_.forget();
}

bool KWinNightLight::saveUserValues() {
    KConfigText file(readFile(config_).value_or(""));
    Values values;
    for (const char* key : keys)
        values[key] = file.value(group, key);
    return saved_.keep(std::move(values));
}

void KWinNightLight::apply(const Values& values, const std::set<std::string>& except) {
    std::optional<std::string> before = readFile(config_);
    KConfigText file(before.value_or(""));
    std::string changed;
    for (auto& [key, value] : values) {
        if (except.count(key) || file.value(group, key) == value) continue;
        file.set(group, key, value);
        Log::debug("kwinrc [NightColor] " + key + (value ? "=" + *value : " removed"));
        // The names as plain bytes: GVariant's b'…' form would add a terminating zero.
        std::string bytes;
        for (unsigned char c : key)
            bytes += (bytes.empty() ? "" : ", ") + std::to_string(c);
        changed += std::string(changed.empty() ? "" : ", ") + "@ay [" + bytes + "]";
    }
    if (changed.empty()) return; // setters compare, then write
    std::error_code error;
    std::filesystem::create_directories(config_.parent_path(), error);
    if (!writeFileAtomically(config_, file.text())) return;
    // What KConfig sends for a notifying write: KWin's config watcher reloads the group.
    GDBusConnection* bus = sessionBus();
    if (!bus) return;
    Variant arguments =
        parseVariant(nullptr, "({'" + std::string(group) + "': [" + changed + "]},)");
    if (!arguments) return;
    GError* failure = nullptr;
    gio()->g_dbus_connection_emit_signal(bus, nullptr, "/kwinrc", "org.kde.kconfig.notify",
                                         "ConfigChanged", arguments.get(), &failure);
    if (failure) gio()->g_error_free(failure);
    gio()->g_dbus_connection_flush_sync(bus, nullptr, nullptr);
}

void KWinNightLight::write(const Look& look, const std::function<double(DisplayID)>&) {
    if (leftToDesktop()) return;
    if (!saved_.kept() && !saveUserValues()) return; // never write what cannot be given back
    long kelvin = std::clamp<long>(std::lround(look.kelvin), minimumKelvin, maximumKelvin);
    Values values{
        {"Active", "true"}, {"Mode", "Constant"}, {"NightTemperature", std::to_string(kelvin)}};
    for (auto& [key, value] : values)
        saved_.wrote(key, *value);
    apply(values, {});
}

void KWinNightLight::preview(const Look& look, const std::function<double(DisplayID)>&) {
    GDBusConnection* bus = sessionBus();
    if (!bus) return;
    long kelvin = std::clamp<long>(std::lround(look.kelvin), minimumKelvin, maximumKelvin);
    Variant arguments = parseVariant(nullptr, "(uint32 " + std::to_string(kelvin) + ",)");
    if (!arguments) return;
    previewing_ = true;
    // No reply is awaited: the preview is a hint to KWin, not a setting.
    gio()->g_dbus_connection_call(bus, "org.kde.KWin", path(interface_), name(interface_),
                                  "preview", arguments.get(), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                                  nullptr, nullptr, nullptr);
}

void KWinNightLight::endPreview() {
    GDBusConnection* bus = sessionBus();
    if (!bus || !previewing_) return;
    previewing_ = false;
    Variant arguments = parseVariant(nullptr, "()");
    gio()->g_dbus_connection_call(bus, "org.kde.KWin", path(interface_), name(interface_),
                                  "stopPreview", arguments.get(), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                  -1, nullptr, nullptr, nullptr);
    gio()->g_dbus_connection_flush_sync(bus, nullptr, nullptr);
}

bool KWinNightLight::leftToDesktop() {
    if (!saved_.wroteAny()) return !saved_.changedByUser().empty();
    KConfigText file(readFile(config_).value_or(""));
    return saved_.leftToDesktop([&](const std::string& key) { return file.value(group, key); });
}

void KWinNightLight::restore() {
    endPreview();
    if (!saved_.kept()) return;
    leftToDesktop(); // an entry the user changed since is theirs now
    apply(*saved_.kept(), saved_.changedByUser());
    saved_.givenBack();
}

std::optional<unsigned> KWinNightLight::currentTemperature(Interface interface) {
    auto reply =
        callSession("org.kde.KWin", path(interface), "org.freedesktop.DBus.Properties", "Get",
                    "('" + std::string(name(interface)) + "', 'currentTemperature')");
    if (!reply) return std::nullopt;
    Variant boxed(gio()->g_variant_get_child_value(reply->get(), 0));
    Variant value(gio()->g_variant_get_variant(boxed.get()));
    if (!gio()->g_variant_is_of_type(value.get(), G_VARIANT_TYPE_UINT32)) return std::nullopt;
    return gio()->g_variant_get_uint32(value.get());
}

} // namespace zelvane
