#pragma once

#include <filesystem>
#include <optional>

namespace zelvane {

// The companion browser extension shipped among the resources, and the copy of it that the
// user loads into the browser from the settings directory.
namespace CometExtension {

// The extensions page of every Chromium-based browser on Linux (Chromium, Chrome, Brave, Edge,
// Vivaldi): none of them opens an address in a scheme of its own name.
inline constexpr const char* extensionsPage = "chrome://extensions";

// The shipped folder, or absent when the resources have none.
std::optional<std::filesystem::path> bundledPath(const std::filesystem::path& resources);
std::filesystem::path installedPath(const std::filesystem::path& settingsDirectory);
// Brings the installed copy up to date, swapping the whole folder in one step.
void sync(const std::filesystem::path& resources, const std::filesystem::path& settingsDirectory);

} // namespace CometExtension

} // namespace zelvane
