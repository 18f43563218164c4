#include "DesktopNightLight.hpp"

#include "Gio.hpp"
#include "GnomeNightLight.hpp"
#include "KWinNightLight.hpp"

namespace zelvane {

namespace {

constexpr int probeTimeout = 1500; // milliseconds for each question at start

bool owned(const char* name) {
    auto reply =
        callSession("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                    "NameHasOwner", "('" + std::string(name) + "',)", probeTimeout);
    if (!reply) return false;
    Variant answer(gio()->g_variant_get_child_value(reply->get(), 0));
    return gio()->g_variant_is_of_type(answer.get(), G_VARIANT_TYPE_BOOLEAN) &&
           gio()->g_variant_get_boolean(answer.get());
}

// KWin answers `available` on the night-light object this version has; false where the
// compositor cannot tint (no gamma on its outputs).
bool kwinOffers(KWinNightLight::Interface interface) {
    auto reply = callSession(
        "org.kde.KWin", KWinNightLight::path(interface), "org.freedesktop.DBus.Properties", "Get",
        "('" + std::string(KWinNightLight::name(interface)) + "', 'available')", probeTimeout);
    if (!reply) return false;
    Variant boxed(gio()->g_variant_get_child_value(reply->get(), 0));
    Variant value(gio()->g_variant_get_variant(boxed.get()));
    return gio()->g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN) &&
           gio()->g_variant_get_boolean(value.get());
}

} // namespace

DesktopNightLight probeDesktopNightLight(const std::function<bool(const char*)>& nameHasOwner) {
    if (!nameHasOwner && !sessionBus()) return DesktopNightLight::none;
    auto has = [&](const char* name) { return nameHasOwner ? nameHasOwner(name) : owned(name); };
    if (has("org.gnome.SettingsDaemon.Color") && sessionBus() && GnomeNightLight::available())
        return DesktopNightLight::gnome;
    if (has("org.kde.KWin") && sessionBus()) {
        if (kwinOffers(KWinNightLight::Interface::plasma6)) return DesktopNightLight::plasma6;
        if (kwinOffers(KWinNightLight::Interface::plasma5)) return DesktopNightLight::plasma5;
    }
    return DesktopNightLight::none;
}

std::unique_ptr<LookOutput> makeDesktopOutput(DesktopNightLight desktop,
                                              const std::filesystem::path& storage) {
    switch (desktop) {
    case DesktopNightLight::gnome:
        return std::make_unique<GnomeNightLight>(storage / "gnome-night-light.saved");
    case DesktopNightLight::plasma6:
    case DesktopNightLight::plasma5:
        return std::make_unique<KWinNightLight>(
            desktop == DesktopNightLight::plasma6 ? KWinNightLight::Interface::plasma6
                                                  : KWinNightLight::Interface::plasma5,
            KWinNightLight::defaultConfig(), storage / "kwin-night-color.saved");
    case DesktopNightLight::none:
        break;
    }
    return nullptr;
}

std::string desktopNightLightName(DesktopNightLight desktop) {
    switch (desktop) {
    case DesktopNightLight::gnome:
        return "GNOME night light";
    case DesktopNightLight::plasma6:
    case DesktopNightLight::plasma5:
        return "KDE Plasma night light";
    case DesktopNightLight::none:
        break;
    }
    return {};
}

std::string desktopNightLightLine(DesktopNightLight desktop) {
    std::optional<unsigned> kelvin;
    if (desktop == DesktopNightLight::gnome) {
        kelvin = GnomeNightLight::currentTemperature();
    } else if (desktop != DesktopNightLight::none) {
        kelvin = KWinNightLight::currentTemperature(desktop == DesktopNightLight::plasma6
                                                        ? KWinNightLight::Interface::plasma6
                                                        : KWinNightLight::Interface::plasma5);
    }
    std::string line = "Screens: " + desktopNightLightName(desktop);
    return line + (kelvin ? " at " + std::to_string(*kelvin) + "K" : " off");
}

} // namespace zelvane
