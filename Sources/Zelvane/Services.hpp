#pragma once

#include "Calendar.hpp"
#include "Platform/LocationManager.hpp"
#include "Platform/LoginService.hpp"
#include "Platform/Process.hpp"
#include "Platform/RunLoop.hpp"
#include "Platform/SleepJournal.hpp"
#include "Settings.hpp"
#include "SleepLog.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zelvane {

// The power-management log, read and parsed off the main thread.
namespace SleepService {

inline constexpr const char* defaultTool = "/usr/bin/pmset";

// The display events of the tool's output ("-g log"), parsed as it arrives, so that memory
// stays bounded whatever the log's size; none when the tool cannot be started. Blocks until
// the tool has exited or a limit (20 seconds, 256 MB) is reached; what arrived counts.
std::vector<SleepLog::DisplayEvent> readEvents(const std::filesystem::path& tool = defaultTool,
                                               const ProcessLimits& limits = {});
// Those events' nights.
std::vector<SleepNight> readNights(const Calendar& calendar,
                                   const std::filesystem::path& tool = defaultTool,
                                   const ProcessLimits& limits = {});

// Where the display events come from: the power-management tool where one exists, the
// program's own record of display events, and the system journal.
struct Sources {
    Sources(std::filesystem::path tool = defaultTool) : tool(std::move(tool)) {}
    Sources(std::filesystem::path tool, std::filesystem::path eventLog,
            std::shared_ptr<const SleepJournal> journal)
        : tool(std::move(tool)), eventLog(std::move(eventLog)), journal(std::move(journal)) {}

    std::filesystem::path tool;
    std::filesystem::path eventLog; // none when empty
    // Shared: the worker reading it may outlive the run loop and whoever handed it over.
    std::shared_ptr<const SleepJournal> journal = nullptr;
};

// How far back the journal is read: as far as the history keeps nights (seconds).
inline constexpr double journalWindow = 60 * 86400.0;

// Every source's display events, each read as it arrives. Blocks.
std::vector<SleepLog::DisplayEvent> readEvents(const Sources& sources, Instant now,
                                               const Calendar& calendar);

// Reads and parses on a worker; `completion` runs once, later, on the main thread.
void refresh(RunLoop& runLoop, const Calendar& calendar,
             std::function<void(std::vector<SleepNight>)> completion, const Sources& sources = {});

} // namespace SleepService

// Forwards the location manager's callbacks to the engine's two slots.
class LocationService : public LocationDelegate {
  public:
    explicit LocationService(LocationManager& manager);
    ~LocationService() override;

    LocationManager& manager() const { return manager_; }
    std::function<void(const Location&)> onLocation;
    std::function<void()> onAuthorizationChange;

    // Asks for permission when not determined, for one location when authorized.
    void applyRequestRule();

    void didChangeAuthorization() override;
    void didUpdateLocations(const std::vector<Location>& locations) override;
    void didFail(const std::string& description) override;

  private:
    LocationManager& manager_;
};

// Opening the application at login; failures are logged, not returned.
namespace LoginItem {
void set(LoginService& service, bool enabled);
// The one-time registration: only an installed copy registers, and then the flag is set
// whatever the registration reported.
void setUpOnFirstLaunch(LoginService& service, SettingsStore& store, bool installed);
} // namespace LoginItem

// The companion browser extension shipped among the resources, and the copy of it that the
// user loads into the browser from the settings directory.
namespace CometExtension {

inline constexpr const char* extensionsPage = "comet://extensions";

// The shipped folder, or absent when the resources have none.
std::optional<std::filesystem::path> bundledURL(const std::filesystem::path& resources);
std::filesystem::path installedURL(const std::filesystem::path& settingsDirectory);
// Brings the installed copy up to date, swapping the whole folder in one step.
void sync(const std::filesystem::path& resources, const std::filesystem::path& settingsDirectory);

} // namespace CometExtension

// The program's resources: <prefix>/share/zelvane beside an installed executable, the
// build tree's copy beside a built one.
std::filesystem::path resourcesDirectory();
// The running executable's own path.
std::filesystem::path executablePath();

// Writes one of the program's log lines to standard error, as plain text.
void logLine(const std::string& prefix, const std::string& description);

} // namespace zelvane
