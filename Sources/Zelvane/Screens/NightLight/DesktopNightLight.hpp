#pragma once

#include "LookOutput.hpp"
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
// round trip or three, each with a short time limit, at start. With `nameHasOwner` the names
// are asked through it, and GLib's D-Bus is loaded only where one of them has an owner.
DesktopNightLight
probeDesktopNightLight(const std::function<bool(const char* name)>& nameHasOwner = {});

// The output that drives it, keeping the user's own values in `storage` until they are given
// back; null for none.
std::unique_ptr<LookOutput> makeDesktopOutput(DesktopNightLight desktop,
                                              const std::filesystem::path& storage);

// "GNOME night light" or "KDE Plasma night light"; empty for none.
std::string desktopNightLightName(DesktopNightLight desktop);
// The `--gamma` line: which desktop tints the screens and at what temperature now.
std::string desktopNightLightLine(DesktopNightLight desktop);

} // namespace zelvane
