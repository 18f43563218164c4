#pragma once

#include "Engine.hpp"
#include "Platform/Inert.hpp"
#include "Platform/Linux/CommandAppearance.hpp"
#include "Platform/Linux/X11Displays.hpp"
#include "Platform/Linux/XdgAutostart.hpp"

#include <memory>

namespace zelvane {

// The Linux implementations of the platform services, owned together.
struct LinuxPlatform {
    explicit LinuxPlatform(RunLoop& runLoop) : runLoop(runLoop), autostart(executablePath()) {}

    EngineEnvironment environment() {
        return {runLoop, displays, keyboard.get(), appearance, *locationManager, *systemEvents};
    }

    RunLoop& runLoop;
    X11Displays displays;
    CommandAppearance appearance;
    XdgAutostart autostart;
    std::unique_ptr<KeyboardClient> keyboard;
    std::unique_ptr<LocationManager> locationManager = std::make_unique<InertLocationManager>();
    std::unique_ptr<SystemEvents> systemEvents = std::make_unique<InertSystemEvents>();
};

} // namespace zelvane
