#pragma once

#include "Engine.hpp"
#include "Platform/Linux/DBusServices.hpp"
#include "Platform/Linux/SessionActivity.hpp"
#include "Platform/Linux/SystemJournal.hpp"
#include "Platform/Linux/X11ScreenSaver.hpp"
#include "Platform/Linux/XdgAutostart.hpp"
#include "ScreenBackend.hpp"

#include <QDBusConnection>
#include <memory>

namespace zelvane {

// The Linux implementations of the platform services, owned together.
struct LinuxPlatform {
    explicit LinuxPlatform(RunLoop& runLoop) : runLoop(runLoop), autostart(executablePath()) {}

    EngineEnvironment environment() {
        EngineEnvironment environment{runLoop,    screens.displays(), &keyboard,
                                      appearance, location,           systemEvents};
        environment.output = desktopOutput.get();
        return environment;
    }
    // Makes the desktop night light's output, if the start chose one; the user's own values
    // wait in the storage directory while it writes.
    void useStorage(const std::filesystem::path& directory) {
        desktopOutput = makeDesktopOutput(screens.facts().desktopNightLight, directory);
    }

    RunLoop& runLoop;
    Screens screens; // the backend chosen at start
    std::unique_ptr<LookOutput> desktopOutput;
    XdgAutostart autostart;
    UPowerKeyboard keyboard{QDBusConnection::systemBus()};
    PortalAppearance appearance{QDBusConnection::sessionBus()};
    GeoClueLocation location{QDBusConnection::systemBus()};
    LinuxSystemEvents systemEvents{QDBusConnection::systemBus(), QDBusConnection::sessionBus()};
    SessionActivity sessionActivity{QDBusConnection::systemBus(), QDBusConnection::sessionBus()};
    SystemJournal journal;
    X11ScreenSaver screenSaver{runLoop};
};

} // namespace zelvane
