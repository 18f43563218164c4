#include "CometExtension.hpp"

#include "Files.hpp"
#include "Log.hpp"

#include <algorithm>
#include <fcntl.h>
#include <string>
#include <vector>

namespace zelvane {

namespace {

namespace fs = std::filesystem;

// Same names, same structure, same file contents.
bool sameTree(const fs::path& a, const fs::path& b) {
    std::error_code error;
    if (fs::is_directory(a, error) != fs::is_directory(b, error)) return false;
    if (!fs::is_directory(a, error)) {
        if (fs::is_symlink(a, error) || fs::is_symlink(b, error))
            return fs::is_symlink(a, error) && fs::is_symlink(b, error) &&
                   fs::read_symlink(a, error) == fs::read_symlink(b, error);
        auto left = readFile(a), right = readFile(b);
        return left && right && *left == *right;
    }
    std::vector<fs::path> namesA, namesB;
    for (auto& entry : fs::directory_iterator(a, error))
        namesA.push_back(entry.path().filename());
    for (auto& entry : fs::directory_iterator(b, error))
        namesB.push_back(entry.path().filename());
    std::sort(namesA.begin(), namesA.end());
    std::sort(namesB.begin(), namesB.end());
    if (namesA != namesB) return false;
    for (auto& name : namesA)
        if (!sameTree(a / name, b / name)) return false;
    return true;
}

// Puts the staged folder in place of the installed one in one step where the file system can
// exchange the two, else in two renames.
std::error_code swapIntoPlace(const fs::path& staging, const fs::path& installed) {
    std::error_code error;
    if (!fs::exists(installed, error)) {
        fs::rename(staging, installed, error);
        return error;
    }
    if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, installed.c_str(), RENAME_EXCHANGE) == 0) {
        fs::remove_all(staging, error); // now the old copy
        return {};
    }
    fs::path old = installed.parent_path() / ".Comet Extension.old";
    fs::remove_all(old, error);
    fs::rename(installed, old, error);
    if (error) return error;
    fs::rename(staging, installed, error);
    if (error) {
        std::error_code ignored;
        fs::rename(old, installed, ignored); // put the old copy back
        return error;
    }
    fs::remove_all(old, error);
    return {};
}

} // namespace

std::optional<std::filesystem::path> CometExtension::bundledPath(const fs::path& resources) {
    fs::path folder = resources / "Comet Extension";
    std::error_code error;
    if (!fs::is_directory(folder, error)) return std::nullopt;
    return folder;
}

fs::path CometExtension::installedPath(const fs::path& settingsDirectory) {
    return settingsDirectory / "Comet Extension";
}

void CometExtension::sync(const fs::path& resources, const fs::path& settingsDirectory) {
    auto bundled = bundledPath(resources);
    std::error_code error;
    if (!bundled || !fs::exists(*bundled / "manifest.json", error)) return;
    fs::path installed = installedPath(settingsDirectory);
    if (fs::exists(installed, error) && sameTree(*bundled, installed)) return;
    fs::path staging = settingsDirectory / ".Comet Extension.new";
    fs::remove_all(staging, error);
    fs::copy(*bundled, staging, fs::copy_options::recursive | fs::copy_options::copy_symlinks,
             error);
    if (!error) error = swapIntoPlace(staging, installed);
    if (error) Log::say("extension copy failed: " + error.message());
}

} // namespace zelvane
