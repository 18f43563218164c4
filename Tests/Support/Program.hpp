#pragma once

#include <array>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <sys/wait.h>

namespace zelvane::testing {

struct ProgramResult {
    std::string output;
    int status = -1;
};

// Runs a shell command line and collects its standard output.
inline ProgramResult runProgram(const std::string& commandLine) {
    FILE* pipe = ::popen(commandLine.c_str(), "r");
    if (!pipe) throw std::runtime_error("popen failed");
    ProgramResult result;
    std::array<char, 4096> buffer;
    size_t n;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
        result.output.append(buffer.data(), n);
    int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

inline std::string quoted(const std::string& text) {
    std::string result = "'";
    for (char c : text)
        result += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return result + "'";
}

// A copy of the built program, its executable and the modules beside it, in `directory`, for
// another user to run: the build itself may lie where only its owner can enter (a clone in a
// 0700 home). Every folder above `directory` must let that user through. Empty on failure.
inline std::filesystem::path reachableCopy(const std::filesystem::path& program,
                                           const std::filesystem::path& directory) {
    namespace fs = std::filesystem;
    std::error_code error;
    fs::create_directories(directory, error);
    fs::permissions(directory, fs::perms(0755), error);
    for (const auto& entry : fs::directory_iterator(program.parent_path(), error)) {
        const fs::path& file = entry.path();
        bool module = file.extension() == ".so" && file.filename().string().rfind("lib", 0) == 0;
        if (file != program && !module) continue;
        fs::copy_file(file, directory / file.filename(), fs::copy_options::overwrite_existing,
                      error);
        if (error) return {};
        fs::permissions(directory / file.filename(), fs::perms(0755), error);
    }
    return error || !fs::exists(directory / program.filename()) ? fs::path()
                                                                : directory / program.filename();
}

} // namespace zelvane::testing

#include <chrono>
#include <csignal>
#include <optional>
#include <thread>
#include <unistd.h>

namespace zelvane::testing {

// A program running in the background; killed when the test ends.
class ChildProcess {
  public:
    // Runs the command line through /bin/sh, which `exec`s it, with output to a file.
    ChildProcess(const std::string& commandLine, const std::string& outputFile = "/dev/null") {
        pid_ = ::fork();
        if (pid_ == 0) {
            std::string line = "exec " + commandLine + " >" + quoted(outputFile) + " 2>&1";
            ::execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~ChildProcess() {
        if (running()) {
            ::kill(pid_, SIGKILL);
            wait(5000);
        }
    }
    bool running() {
        if (status_) return false;
        int status;
        pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_)
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return !status_;
    }
    // The exit status, or absent if it is still running after the time is up.
    std::optional<int> wait(int timeoutMs) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (running() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return status_;
    }
    void signal(int number) { ::kill(pid_, number); }
    // Sends the signal and reaps the program: its exit status, as `wait` gives it.
    std::optional<int> endWith(int number, int timeoutMs = 30000) {
        signal(number);
        return wait(timeoutMs);
    }
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

} // namespace zelvane::testing
