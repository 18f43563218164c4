/*
 * Holds the services around the engine: reading sleep nights from display events, forwarding
 * location callbacks, registering the login item, keeping the browser extension's copy up to date
 * and finding the program's own files. Sleep events from several sources pass through one reader
 * and become nights, either while the caller waits or on a worker that hands the result back to
 * the run loop. The extension is compared, staged and then swapped in. Failures of location, login
 * item and extension copy end up as log lines, not as exceptions or return values.
 */
#include "Services.hpp"

#include "Files.hpp"
#include "SunCalc.hpp"

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace zelvane {

std::vector<SleepLog::DisplayEvent> SleepService::readEvents(const std::filesystem::path& tool,
                                                             const ProcessLimits& limits) {
    // The output arrives in pieces that may end in the middle of a line, so one reader takes them
    // all in order, and finish() closes a last line without a line break.
    SleepLog::EventReader reader;
    // The exit status is not examined: whatever the tool wrote counts.
    runProcess(
        {tool.string(), "-g", "log"}, [&](std::string_view piece) { reader.read(piece); }, limits);
    reader.finish();
    return reader.takeEvents();
}

std::vector<SleepNight> SleepService::readNights(const Calendar& calendar,
                                                 const std::filesystem::path& tool,
                                                 const ProcessLimits& limits) {
    return SleepLog::nights(readEvents(tool, limits), calendar);
}

std::vector<SleepLog::DisplayEvent> SleepService::readEvents(const Sources& sources, Instant now,
                                                             const Calendar& calendar) {
    // One reader for all sources, each ended on its own, so that a last line without a line
    // break never runs into the next source's first.
    SleepLog::EventReader reader;
    runProcess({sources.tool.string(), "-g", "log"},
               [&](std::string_view piece) { reader.read(piece); });
    reader.finish();
    if (!sources.eventLog.empty())
        if (auto record = readFile(sources.eventLog)) reader.read(*record);
    reader.finish();
    if (sources.journal)
        reader.read(sources.journal->displayEvents(now - journalWindow, now, calendar));
    reader.finish();
    // The events were read source by source: the tool, then the program's record, then the
    // journal. Their order here is therefore not one of time across sources.
    return reader.takeEvents();
}

void SleepService::refresh(RunLoop& runLoop, const Calendar& calendar,
                           std::function<void(std::vector<SleepNight>)> completion,
                           const Sources& sources) {
    // The time is taken before the worker starts, so the worker needs no access to the run loop.
    // Its lambda holds copies of the calendar, completion and sources, because the caller's own
    // may be gone when it runs.
    Instant now = runLoop.now();
    runLoop.background(
        [calendar, completion = std::move(completion), sources, now]() -> std::function<void()> {
            auto nights = SleepLog::nights(readEvents(sources, now, calendar), calendar);
            // The worker does not call completion itself; it returns this function, which the run
            // loop calls later on the main thread.
            return [completion, nights = std::move(nights)] { completion(nights); };
        });
}

LocationService::LocationService(LocationManager& manager) : manager_(manager) {
    // The manager is given a pointer to this object, so it must outlive the service, whose
    // destructor still calls it to clear that pointer.
    manager_.setDelegate(this);
}

LocationService::~LocationService() {
    manager_.setDelegate(nullptr);
}

void LocationService::applyRequestRule() {
    switch (manager_.authorizationStatus()) {
    case AuthorizationStatus::notDetermined:
        // No location is requested yet; didChangeAuthorization does that once the status has
        // become authorized.
        manager_.requestWhenInUseAuthorization();
        break;
    case AuthorizationStatus::authorizedAlways:
        manager_.requestLocation();
        break;
    default:
        break;
    }
}

void LocationService::didChangeAuthorization() {
    // The slot runs first, so its owner learns of the new status before a location is requested.
    // The status is read afterwards, which takes in whatever the slot changed.
    if (onAuthorizationChange) onAuthorizationChange();
    if (manager_.authorizationStatus() == AuthorizationStatus::authorizedAlways)
        manager_.requestLocation();
}

void LocationService::didUpdateLocations(const std::vector<Location>& locations) {
    if (locations.empty() || !onLocation) return;
    const Location& latest = locations.back(); // the most recent
    // A place off the Earth (or not a number) is no fix at all.
    if (!onTheEarth(latest.latitude, latest.longitude)) return;
    onLocation(latest);
}

void LocationService::didFail(const std::string& description) {
    logLine("Zelvane: location failed: ", description);
}

void logLine(const std::string& prefix, const std::string& description) {
    // The line is built whole and written as data, not as a format string, so a percent sign in a
    // description prints as it is.
    std::string line = prefix + description + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

} // namespace zelvane

namespace zelvane {

void LoginItem::set(LoginService& service, bool enabled) {
    if (!enabled) {
        if (auto failure = service.unregisterItem()) logLine("Zelvane: login item: ", *failure);
        return;
    }
    if (auto failure = service.registerItem()) {
        logLine("Zelvane: login item: ", *failure);
        return;
    }
    // Registration can succeed and still wait for the user's consent; the settings are then opened
    // so that it can be given.
    if (service.status() == LoginStatus::requiresApproval) service.openLoginItemsSettings();
}

void LoginItem::setUpOnFirstLaunch(LoginService& service, SettingsStore& store, bool installed) {
    // A copy that is not installed leaves the flag unset, so a later start from an installed copy
    // still registers. Once set, the flag keeps later starts from undoing the user's own choice.
    if (store.settings().loginItemSetUp || !installed) return;
    set(service, true);
    store.update([](Settings& settings) { settings.loginItemSetUp = true; });
}

namespace {

namespace fs = std::filesystem;

// Same names, same structure, same file contents.
bool sameTree(const fs::path& a, const fs::path& b) {
    std::error_code error;
    if (fs::is_directory(a, error) != fs::is_directory(b, error)) return false;
    if (!fs::is_directory(a, error)) {
        // Links are compared by the target they name, not by what it contains, so two equal links
        // match even when their target is missing.
        if (fs::is_symlink(a, error) || fs::is_symlink(b, error))
            return fs::is_symlink(a, error) && fs::is_symlink(b, error) &&
                   fs::read_symlink(a, error) == fs::read_symlink(b, error);
        // A file that cannot be read on either side counts as different, which makes sync copy the
        // folder anew.
        auto left = readFile(a), right = readFile(b);
        return left && right && *left == *right;
    }
    std::vector<fs::path> namesA, namesB;
    for (auto& entry : fs::directory_iterator(a, error))
        namesA.push_back(entry.path().filename());
    for (auto& entry : fs::directory_iterator(b, error))
        namesB.push_back(entry.path().filename());
    // Directory iteration has no fixed order, so both lists are sorted before they are compared.
    // Once they are equal, the names of one serve for both sides.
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
    // With nothing installed there is nothing to exchange, and a plain rename is enough.
    if (!fs::exists(installed, error)) {
        fs::rename(staging, installed, error);
        return error;
    }
    // The exchange is atomic: the installed path holds either the old folder or the new one at any
    // moment. If it fails for whatever reason, the two renames below are tried.
    if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, installed.c_str(), RENAME_EXCHANGE) == 0) {
        fs::remove_all(staging, error); // now the old copy
        return {};
    }
    fs::path old = installed.parent_path() / ".Comet Extension.old";
    // A folder left by an interrupted run would make the next rename fail, as a directory cannot
    // replace one that is not empty.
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
    // The new copy is in place by now, so trouble with deleting the old one is not reported.
    return {};
}

} // namespace

std::optional<std::filesystem::path> CometExtension::bundledURL(const fs::path& resources) {
    fs::path folder = resources / "Comet Extension";
    std::error_code error;
    if (!fs::is_directory(folder, error)) return std::nullopt;
    return folder;
}

fs::path CometExtension::installedURL(const fs::path& settingsDirectory) {
    return settingsDirectory / "Comet Extension";
}

void CometExtension::sync(const fs::path& resources, const fs::path& settingsDirectory) {
    auto bundled = bundledURL(resources);
    std::error_code error;
    // Without a manifest the shipped folder is taken as unusable, and an installed copy stays as
    // it is.
    if (!bundled || !fs::exists(*bundled / "manifest.json", error)) return;
    fs::path installed = installedURL(settingsDirectory);
    if (fs::exists(installed, error) && sameTree(*bundled, installed)) return;
    // Staged beside the installed folder, since a rename works only within one file system.
    fs::path staging = settingsDirectory / ".Comet Extension.new";
    // Clears what an earlier run may have left; the recursive copy would otherwise mix with it.
    fs::remove_all(staging, error);
    fs::copy(*bundled, staging, fs::copy_options::recursive | fs::copy_options::copy_symlinks,
             error);
    // A failed copy never reaches the swap, so the installed folder keeps its old contents.
    if (!error) error = swapIntoPlace(staging, installed);
    if (error) logLine("Zelvane: extension copy failed: ", error.message());
}

fs::path executablePath() {
    std::error_code error;
    // On Linux this link names the file the process was started from. The path is empty when it
    // cannot be read.
    fs::path path = fs::read_symlink("/proc/self/exe", error);
    return error ? fs::path() : path;
}

fs::path resourcesDirectory() {
    fs::path bin = executablePath().parent_path();
    std::error_code error;
    // For /usr/bin/zelvane this gives /usr/share/zelvane; if that is not a directory, the answer
    // is /usr/bin/Resources, whose existence is not checked.
    fs::path installed = bin.parent_path() / "share" / "zelvane";
    if (fs::is_directory(installed, error)) return installed;
    return bin / "Resources";
}

} // namespace zelvane
