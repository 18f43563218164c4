#pragma once

// The whole program as a test runs it, in another process: waits for what it does with
// generous ceilings, its browser bridge, and its own directories.
#include "FakeTime.hpp"
#include "Program.hpp"
#include "TempDir.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <sys/types.h>
#include <thread>

namespace zelvane::testing {

// Polls until the condition holds or the ceiling passes; true when it held. A loaded machine
// (or the sanitizer build) is slow, never wrong.
inline bool waitFor(const std::function<bool()>& condition, int ceilingMs = 30000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ceilingMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The answer to GET /state once the program's browser bridge answers it with success, or empty
// text.
inline std::string bridgeState(int ceilingMs = 30000) {
    std::string answer;
    waitFor(
        [&] {
            auto reply = runProgram("curl -sf --max-time 2 http://127.0.0.1:38471/state");
            answer = reply.status == 0 ? reply.output : "";
            return !answer.empty();
        },
        ceilingMs);
    return answer;
}

// The program's guardian: its child named "zelvane-guard".
inline std::optional<pid_t> guardianOf(pid_t program) {
    std::string id = std::to_string(program);
    std::istringstream children(readText("/proc/" + id + "/task/" + id + "/children"));
    for (pid_t child; children >> child;) {
        std::string name = readText("/proc/" + std::to_string(child) + "/comm");
        if (name.rfind("zelvane-guard", 0) == 0) return child;
    }
    return std::nullopt;
}

// "XDG_DATA_HOME=… XDG_CONFIG_HOME=… XDG_RUNTIME_DIR=… ": the program's data, settings and
// runtime directories, all in `home`.
inline std::string ownDirectories(const TempDir& home) {
    return "XDG_DATA_HOME=" + quoted(home / "data") +
           " XDG_CONFIG_HOME=" + quoted(home / "config") +
           " XDG_RUNTIME_DIR=" + quoted(home.path()) + " ";
}

#ifdef ZELVANE_FAKETIME_LIBRARY
// "LD_PRELOAD=… FAKETIME=… ": the program's clock, from libfaketime; "@" and an instant runs on
// from that instant, a plain one stands still. Timers keep real time.
inline std::string fakeClock(const std::string& faketime) {
    return ZELVANE_FAKETIME_PRELOAD " FAKETIME=" + quoted(faketime) +
           " FAKETIME_DONT_FAKE_MONOTONIC=1 ";
}
#endif

} // namespace zelvane::testing
