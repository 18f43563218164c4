#pragma once

#include "RunLoop.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zelvane {

// The window processes the tray opens, at most one of each kind at a time: a request while
// one is open ends it and opens the new one once it has gone, so that a burst of clicks over
// the bus makes one window, not one process per click. The last request of a burst wins.
class WindowProcesses {
  public:
    enum class Kind { menu, slider }; // the window or the menu's popup; a brightness slider
    // Starts a window process with these arguments and changes of the environment; its id.
    using Start = std::function<std::optional<int>(const std::vector<std::string>& arguments,
                                                   const std::vector<std::string>& environment)>;

    WindowProcesses(RunLoop& runLoop, Start start);
    ~WindowProcesses();
    WindowProcesses(const WindowProcesses&) = delete;
    WindowProcesses& operator=(const WindowProcesses&) = delete;

    void open(Kind kind, std::vector<std::string> arguments);
    // The panel's token for the next window opened, so that it may take focus (Wayland).
    void useActivationToken(std::string token) { token_ = std::move(token); }

  private:
    struct Slot {
        int descriptor = -1; // of the running process; -1 when none runs
        bool ending = false; // asked to end, for a request that waits
        std::optional<std::vector<std::string>> waiting;
        Handle watch;
    };
    void launch(Slot& slot);
    void ended(Slot& slot);

    RunLoop& runLoop_;
    Start start_;
    std::string token_;
    Slot slots_[2];
};

} // namespace zelvane
