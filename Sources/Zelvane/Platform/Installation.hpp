#pragma once

#include <filesystem>

namespace zelvane {

// Where the running program and its files lie.

// The running executable's own path (empty when the kernel cannot say).
std::filesystem::path executablePath();
// The program's resources: <prefix>/share/zelvane beside an installed executable, the
// build tree's copy beside a built one.
std::filesystem::path resourcesDirectory();

} // namespace zelvane
