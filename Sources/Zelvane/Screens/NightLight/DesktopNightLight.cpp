/*
 * Finds which desktop's night light runs on the session bus and turns the answer into an output, a
 * name and a status line. The probe asks the bus daemon who owns a name before it asks that
 * service anything, and its result is what the later functions switch on. Each desktop's output
 * keeps the user's values in a file of its own under the storage directory, and a later run looks
 * for those files to give the values back. Questions to the desktop go through GLib, reached by
 * gio().
 */
#include "DesktopNightLight.hpp"

#include "Gio.hpp"
#include "GnomeNightLight.hpp"
#include "KWinNightLight.hpp"

namespace zelvane {

namespace {

constexpr int probeTimeout = 1500; // milliseconds for each question

constexpr const char* gnomeSaved = "gnome-night-light.saved";
constexpr const char* kwinSaved = "kwin-night-color.saved";

// The bus daemon itself answers NameHasOwner, so asking does not start the service. A failed or
// late reply counts as no owner. The reply is a tuple whose first child has to be checked as a
// boolean, because g_variant_get_boolean accepts no other type.
bool owned(const char* name) {
    auto reply =
        callSession("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                    "NameHasOwner", "('" + std::string(name) + "',)", probeTimeout);
    if (!reply) return false;
    Variant answer(gio()->g_variant_get_child_value(reply->get(), 0));
    return gio()->g_variant_is_of_type(answer.get(), G_VARIANT_TYPE_BOOLEAN) &&
           gio()->g_variant_get_boolean(answer.get());
}

// KWin answers `available` on the night-light object this version has.
std::optional<bool> kwinAvailable(KWinNightLight::Interface interface) {
    // Empty means that no usable answer came from this object, while false is an answer: the
    // object exists but cannot tint now. The probe relies on that difference.
    return booleanProperty("org.kde.KWin", KWinNightLight::path(interface),
                           KWinNightLight::name(interface), "available", probeTimeout);
}

// Everything but plasma6 maps to the Plasma 5 interface, so callers rule out gnome and none first.
KWinNightLight::Interface kwinInterface(DesktopNightLight desktop) {
    return desktop == DesktopNightLight::plasma6 ? KWinNightLight::Interface::plasma6
                                                 : KWinNightLight::Interface::plasma5;
}

} // namespace

DesktopNightLight probeDesktopNightLight(const std::function<bool(const char*)>& nameHasOwner) {
    // With a caller's own name check the session bus is left alone here; it is opened further
    // down, after a name turns out to have an owner.
    if (!nameHasOwner && !sessionBus()) return DesktopNightLight::none;
    auto has = [&](const char* name) { return nameHasOwner ? nameHasOwner(name) : owned(name); };
    if (has("org.gnome.SettingsDaemon.Color") && sessionBus() && GnomeNightLight::available())
        return DesktopNightLight::gnome;
    if (has("org.kde.KWin") && sessionBus()) {
        // Tests whether an answer came, not what it says: a KWin that answers false is still
        // Plasma 6, and desktopNightLightCanTint reports the false. Plasma 5 is asked after Plasma
        // 6 stays silent.
        if (kwinAvailable(KWinNightLight::Interface::plasma6)) return DesktopNightLight::plasma6;
        if (kwinAvailable(KWinNightLight::Interface::plasma5)) return DesktopNightLight::plasma5;
    }
    return DesktopNightLight::none;
}

bool desktopNightLightCanTint(DesktopNightLight desktop) {
    switch (desktop) {
    case DesktopNightLight::gnome:
        return GnomeNightLight::shown().supported;
    case DesktopNightLight::plasma6:
    case DesktopNightLight::plasma5:
        // No answer counts as unable to tint here, whereas GNOME's property defaults to able when
        // it is absent.
        return kwinAvailable(kwinInterface(desktop)).value_or(false);
    case DesktopNightLight::none:
        break;
    }
    return false;
}

std::unique_ptr<DesktopOutput> makeDesktopOutput(DesktopNightLight desktop,
                                                 const std::filesystem::path& storage) {
    switch (desktop) {
    case DesktopNightLight::gnome:
        return std::make_unique<GnomeNightLight>(storage / gnomeSaved);
    case DesktopNightLight::plasma6:
    case DesktopNightLight::plasma5:
        return std::make_unique<KWinNightLight>(
            kwinInterface(desktop), KWinNightLight::defaultConfig(), storage / kwinSaved);
    case DesktopNightLight::none:
        break;
    }
    return nullptr;
}

void giveDesktopValuesBack(const std::filesystem::path& storage) {
    // Only where a run left its saved copy: the desktop need not even be running, its
    // settings are what the copy is given back to.
    if (std::filesystem::exists(storage / gnomeSaved) && sessionBus() &&
        GnomeNightLight::available())
        GnomeNightLight(storage / gnomeSaved).takeOver();
    // Both Plasma versions save under this one name and use the same default configuration, so a
    // single check covers a copy left by either.
    if (std::filesystem::exists(storage / kwinSaved))
        KWinNightLight(KWinNightLight::Interface::plasma6, KWinNightLight::defaultConfig(),
                       storage / kwinSaved)
            .takeOver();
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

// While the desktop moves from 4000 K to 3500 K the line ends "at 4000K (going to 3500K)". With
// GNOME paused at 6500 K it ends "at 6500K, off until tomorrow".
std::string desktopNightLightLine(DesktopNightLight desktop) {
    std::optional<unsigned> kelvin, target;
    bool paused = false;
    if (desktop == DesktopNightLight::gnome) {
        GnomeNightLight::Shown shown = GnomeNightLight::shown();
        target = GnomeNightLight::settingsTemperature();
        paused = shown.disabledUntilTomorrow;
        // An older colour plugin without the property: the settings are what it shows.
        kelvin = shown.kelvin ? shown.kelvin : target;
        // The settings give no temperature while night light is switched off, and the screens then
        // head for 6500 K. This comes after the fallback for kelvin, so that with neither value
        // known the line still says "off" instead of 6500K.
        if (!target) target = 6500;
    } else if (desktop != DesktopNightLight::none) {
        KWinNightLight::Shown shown = KWinNightLight::shown(kwinInterface(desktop));
        kelvin = shown.kelvin;
        target = shown.target;
        paused = shown.inhibited;
    }
    std::string line = "Screens: " + desktopNightLightName(desktop);
    if (!kelvin) return line + " off";
    line += " at " + std::to_string(*kelvin) + "K";
    // While paused the target waits for the pause's end; it is not where the screens go.
    if (target && *target != *kelvin && !paused)
        line += " (going to " + std::to_string(*target) + "K)";
    if (paused)
        line +=
            desktop == DesktopNightLight::gnome ? ", off until tomorrow" : ", off until resumed";
    return line;
}

} // namespace zelvane
