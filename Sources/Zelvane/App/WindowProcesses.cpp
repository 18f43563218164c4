#include "WindowProcesses.hpp"

#include "Log.hpp"
#include "Process.hpp"

#include <csignal>
#include <unistd.h>

namespace zelvane {

WindowProcesses::WindowProcesses(RunLoop& runLoop, Start start)
    : runLoop_(runLoop), start_(std::move(start)) {}

WindowProcesses::~WindowProcesses() {
    // The windows end by themselves when the program's name leaves the bus.
    for (Slot& slot : slots_) {
        slot.watch.reset();
        if (slot.descriptor >= 0) ::close(slot.descriptor);
    }
}

void WindowProcesses::open(Kind kind, std::vector<std::string> arguments) {
    Slot& slot = slots_[int(kind)];
    slot.waiting = std::move(arguments);
    if (slot.descriptor < 0) return launch(slot);
    if (!slot.ending) slot.ending = signalProcess(slot.descriptor, SIGTERM);
    if (!slot.ending) ended(slot); // it cannot be told: gone already
}

void WindowProcesses::launch(Slot& slot) {
    std::vector<std::string> arguments = std::move(*slot.waiting);
    slot.waiting.reset();
    // A token is good for one window; without one, none that this program was started with.
    std::vector<std::string> environment{token_.empty() ? "XDG_ACTIVATION_TOKEN"
                                                        : "XDG_ACTIVATION_TOKEN=" + token_};
    token_.clear();
    std::optional<int> pid = start_(arguments, environment);
    if (!pid) return Log::say("cannot open a window: " + arguments.front() + " did not start");
    slot.descriptor = openProcessDescriptor(*pid);
    if (slot.descriptor < 0) return; // ended already, or no way to know when it does
    slot.watch = runLoop_.watch(slot.descriptor, [this, &slot] { ended(slot); });
}

void WindowProcesses::ended(Slot& slot) {
    slot.watch.reset(); // a handle may go inside its own callback
    if (slot.descriptor >= 0) ::close(slot.descriptor);
    slot.descriptor = -1;
    slot.ending = false;
    if (slot.waiting) launch(slot);
}

} // namespace zelvane
