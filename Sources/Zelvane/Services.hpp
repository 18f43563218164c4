#pragma once

#include "Calendar.hpp"
#include "Platform/LocationManager.hpp"
#include "Platform/LoginService.hpp"
#include "Platform/RunLoop.hpp"
#include "SleepLog.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zelvane {

// The power-management log, read and parsed off the main thread.
namespace SleepService {

inline constexpr const char* defaultTool = "/usr/bin/pmset";

// The tool's standard output ("-g log") as UTF-8 text with invalid sequences replaced; empty
// when the tool cannot be started. Blocks until the tool has exited.
std::string readLog(const std::filesystem::path& tool = defaultTool);

// Reads and parses on a worker; `completion` runs once, later, on the main thread.
void refresh(RunLoop& runLoop, const Calendar& calendar,
             std::function<void(std::vector<SleepNight>)> completion,
             const std::filesystem::path& tool = defaultTool);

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

// Writes one of the program's log lines to standard error, as plain text.
void logLine(const std::string& prefix, const std::string& description);

} // namespace zelvane
