/*
 * Finds the program's files from the /proc/self/exe link: /usr/local/bin/zelvane leads to
 * /usr/local/share/zelvane when that directory exists, and to Resources beside the executable
 * otherwise.
 */
#include "Installation.hpp"

#ifndef ZELVANE_INSTALL_BINDIR
#define ZELVANE_INSTALL_BINDIR "/usr/local/bin"
#endif

namespace zelvane {

namespace fs = std::filesystem;

fs::path executablePath() {
    std::error_code error;
    fs::path path = fs::read_symlink("/proc/self/exe", error);
    return error ? fs::path() : path;
}

std::optional<fs::path> installedExecutable() {
    fs::path path = executablePath();
    std::error_code error;
    // Compares the directories themselves, not their spelling, so a symlinked path matches; a
    // missing directory counts as not installed.
    if (path.empty() || !fs::equivalent(path.parent_path(), ZELVANE_INSTALL_BINDIR, error))
        return std::nullopt;
    return path;
}

fs::path resourcesDirectory() {
    fs::path bin = executablePath().parent_path();
    std::error_code error;
    fs::path installed = bin.parent_path() / "share" / "zelvane";
    if (fs::is_directory(installed, error)) return installed;
    return bin / "Resources";
}

} // namespace zelvane
