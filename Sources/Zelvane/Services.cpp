#include "Services.hpp"

#include "Files.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace zelvane {

std::string SleepService::readLog(const std::filesystem::path& tool) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::string path = tool.string();
    char* argv[] = {path.data(), const_cast<char*>("-g"), const_cast<char*>("log"), nullptr};
    pid_t child = 0;
    int failed = ::posix_spawn(&child, path.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (failed) {
        ::close(pipeFds[0]);
        return {};
    }
    // Read to the end before waiting, so a tool that writes more than a pipe holds cannot
    // stall against us.
    std::string bytes;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
        if (n > 0) {
            bytes.append(buffer, size_t(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(pipeFds[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return repairUTF8(bytes); // the exit status is not examined: whatever was written counts
}

void SleepService::refresh(RunLoop& runLoop, const Calendar& calendar,
                           std::function<void(std::vector<SleepNight>)> completion,
                           const std::filesystem::path& tool) {
    runLoop.background([&runLoop, calendar, completion = std::move(completion), tool] {
        auto nights = SleepLog::parse(readLog(tool), calendar);
        runLoop.post([completion, nights = std::move(nights)] { completion(nights); });
    });
}

LocationService::LocationService(LocationManager& manager) : manager_(manager) {
    manager_.setDelegate(this);
}

LocationService::~LocationService() {
    manager_.setDelegate(nullptr);
}

void LocationService::applyRequestRule() {
    switch (manager_.authorizationStatus()) {
    case AuthorizationStatus::notDetermined:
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
    if (onAuthorizationChange) onAuthorizationChange();
    if (manager_.authorizationStatus() == AuthorizationStatus::authorizedAlways)
        manager_.requestLocation();
}

void LocationService::didUpdateLocations(const std::vector<Location>& locations) {
    if (locations.empty() || !onLocation) return;
    onLocation(locations.back()); // the most recent
}

void LocationService::didFail(const std::string& description) {
    logLine("Zelvane: location failed: ", description);
}

void logLine(const std::string& prefix, const std::string& description) {
    std::string line = prefix + description + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

} // namespace zelvane
