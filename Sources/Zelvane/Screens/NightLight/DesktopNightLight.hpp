#pragma once

#include "DesktopOutput.hpp"
#include "ScreenBackend.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace zelvane {

// What the session bus offers: GNOME's colour plugin (org.gnome.SettingsDaemon.Color, with its
// settings schema installed) or KWin's night-light interface (Plasma 6 org.kde.KWin.NightLight
// at /org/kde/KWin/NightLight, Plasma 5 org.kde.kwin.ColorCorrect at /ColorCorrect). One
// round trip or three, each with a short time limit. With `nameHasOwner` the names are asked
// through it, and GLib's D-Bus is loaded only where one of them has an owner.
DesktopNightLight
probeDesktopNightLight(const std::function<bool(const char* name)>& nameHasOwner = {});
// False where the desktop says its night light cannot tint these screens (GNOME's
// NightLightSupported, KWin's available).
bool desktopNightLightCanTint(DesktopNightLight desktop);

// The output that drives it, keeping the user's own values in `storage` until they are given
// back; null for none. It only reads until it is taken over.
std::unique_ptr<DesktopOutput> makeDesktopOutput(DesktopNightLight desktop,
                                                 const std::filesystem::path& storage);
// "GNOME night light" or "KDE Plasma night light"; empty for none.
std::string desktopNightLightName(DesktopNightLight desktop);
// The `--gamma` line: which desktop tints the screens, the temperature they show now and,
// where it differs, the one the desktop is going to; its own pause.
std::string desktopNightLightLine(DesktopNightLight desktop);

} // namespace zelvane
