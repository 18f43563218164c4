#pragma once

#include <filesystem>
#include <optional>

namespace zelvane {

// Where the running program and its files lie.

// The running executable's own path (empty when the kernel cannot say).
std::filesystem::path executablePath();
// The running executable when it is the installed copy (in the configured prefix's bin
// directory), whose path stays put; nothing for a copy in a build tree or anywhere else.
std::optional<std::filesystem::path> installedExecutable();
// The program's resources: <prefix>/share/zelvane beside an installed executable, the
// build tree's copy beside a built one.
std::filesystem::path resourcesDirectory();

} // namespace zelvane
