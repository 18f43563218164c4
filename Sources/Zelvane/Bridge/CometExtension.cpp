#include "CometExtension.hpp"

#include "Files.hpp"
#include "Log.hpp"

#include <algorithm>
#include <fcntl.h>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zelvane {

namespace {

namespace fs = std::filesystem;

// Same names, same structure, same file contents; `ignored` is a name at the top of `b` only.
bool sameTree(const fs::path& a, const fs::path& b, const fs::path& ignored = {}) {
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
        if (entry.path().filename() != ignored) namesB.push_back(entry.path().filename());
    std::sort(namesA.begin(), namesA.end());
    std::sort(namesB.begin(), namesB.end());
    if (namesA != namesB) return false;
    for (auto& name : namesA)
        if (!sameTree(a / name, b / name)) return false;
    return true;
}

constexpr const char* markerName = ".zelvane-copy";

// The manifest of every version that made its copy without a marker, byte for byte: a folder of
// exactly its files with this manifest is such a copy (a user's own folder is never replaced).
constexpr std::string_view unmarkedManifest = R"({
  "manifest_version": 3,
  "name": "Zelvane Night",
  "version": "1.0",
  "description": "Darkens pages in step with Zelvane's night level.",
  "host_permissions": ["http://127.0.0.1:38471/"],
  "permissions": ["alarms", "storage"],
  "background": { "service_worker": "background.js" },
  "content_scripts": [
    { "matches": ["<all_urls>"], "js": ["content.js"], "run_at": "document_start" }
  ]
}
)";
const std::set<fs::path> unmarkedFiles{"background.js", "content.js", "manifest.json"};

// Every entry below `root`, relative to it, without following links.
std::set<fs::path> entriesBelow(const fs::path& root) {
    std::set<fs::path> entries;
    std::error_code error;
    for (fs::recursive_directory_iterator it(root, error), end; !error && it != end;
         it.increment(error))
        entries.insert(it->path().lexically_relative(root));
    return entries;
}

// What the marker says the program put in the folder: one relative path per line.
std::string markerText(const std::set<fs::path>& entries) {
    std::string text = "# Made by Zelvane, which replaces this folder with each new version of "
                       "the extension.\n";
    for (const fs::path& entry : entries)
        if (entry != markerName) text += entry.string() + "\n";
    return text;
}

// What has the installed copy's name: nothing, the program's copy (its marker lists all it
// holds), a copy an earlier version made without a marker, or something of the user's.
enum class Installed { absent, ours, unmarkedCopy, notOurs, userFilesInside };

Installed classify(const fs::path& installed) {
    std::error_code error;
    auto status = fs::symlink_status(installed, error);
    if (status.type() == fs::file_type::not_found) return Installed::absent;
    if (status.type() != fs::file_type::directory) return Installed::notOurs;
    std::set<fs::path> entries = entriesBelow(installed);
    if (auto marker = readFile(installed / markerName)) {
        std::set<fs::path> listed;
        for (const std::string& line : textLines(*marker))
            if (!line.empty() && line.front() != '#') listed.insert(line);
        entries.erase(markerName);
        return std::includes(listed.begin(), listed.end(), entries.begin(), entries.end())
                   ? Installed::ours
                   : Installed::userFilesInside;
    }
    bool unmarked = entries == unmarkedFiles;
    for (const fs::path& name : unmarkedFiles)
        unmarked = unmarked && fs::is_regular_file(fs::symlink_status(installed / name, error));
    unmarked = unmarked && readFile(installed / "manifest.json") == unmarkedManifest;
    return unmarked ? Installed::unmarkedCopy : Installed::notOurs;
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
    // Only a folder the program made is replaced: whatever else has the name is the user's.
    switch (classify(installed)) {
    case Installed::notOurs:
        return Log::say("extension copy not updated: " + installed.string() +
                            " was not made by Zelvane; move it away to get the extension there",
                        "extension copy");
    case Installed::userFilesInside:
        return Log::say("extension copy not updated: " + installed.string() +
                            " holds files that Zelvane did not put there; move them away to "
                            "get the new version",
                        "extension copy");
    case Installed::unmarkedCopy:
        if (sameTree(*bundled, installed)) { // current: it only needs its marker
            if (!writeFileAtomically(installed / markerName, markerText(entriesBelow(installed)),
                                     error))
                Log::say("extension copy failed: " + error.message());
            return;
        }
        break;
    case Installed::ours:
        if (sameTree(*bundled, installed, markerName)) return;
        break;
    case Installed::absent:
        break;
    }
    fs::path staging = settingsDirectory / ".Comet Extension.new";
    fs::remove_all(staging, error);
    fs::copy(*bundled, staging, fs::copy_options::recursive | fs::copy_options::copy_symlinks,
             error);
    if (!error) writeFileAtomically(staging / markerName, markerText(entriesBelow(staging)), error);
    if (!error) error = swapIntoPlace(staging, installed);
    if (error) Log::say("extension copy failed: " + error.message());
}

} // namespace zelvane
