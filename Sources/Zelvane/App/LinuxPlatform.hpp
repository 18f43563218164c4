#pragma once

#include "Engine.hpp"
#include "GeoClueLocation.hpp"
#include "Installation.hpp"
#include "PortalAppearance.hpp"
#include "ScreenBackend.hpp"
#include "SessionSignals.hpp"
#include "SystemJournal.hpp"
#include "UPowerKeyboard.hpp"
#include "X11ScreenSaver.hpp"
#include "XdgAutostart.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <memory>

namespace zelvane {

// The composition root: the Linux implementations of the platform services, owned together,
// with the screen backend chosen at start, handed to the engine as its environment.
struct LinuxPlatform {
    explicit LinuxPlatform(RunLoop& runLoop) : runLoop(runLoop), autostart(installedExecutable()) {}

    EngineEnvironment environment() {
        EngineEnvironment environment{runLoop,    screens.displays(), &keyboard,
                                      appearance, location,           sessionSignals};
        environment.output = desktopOutput.get();
        return environment;
    }
    // Makes the desktop night light's output, if the start chose one; the user's own values
    // wait in the storage directory while it writes.
    void useStorage(const std::filesystem::path& directory) {
        desktopOutput = screens.desktopOutput(directory);
    }

    // The process's environment; the desktop's night light is looked for over Qt's session bus
    // connection, so that GLib's D-Bus is loaded only on a desktop that has one.
    static Screens::Environment screensEnvironment() {
        Screens::Environment environment = Screens::processEnvironment();
        environment.nameHasOwner = [](const char* name) {
            QDBusConnection bus = QDBusConnection::sessionBus();
            if (!bus.isConnected()) return false;
            QDBusMessage call =
                QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                               "org.freedesktop.DBus", "NameHasOwner");
            call << QString(name);
            QDBusMessage reply = bus.call(call, QDBus::Block, 1500); // as the GLib probe
            return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() &&
                   reply.arguments().first().toBool();
        };
        return environment;
    }

    RunLoop& runLoop;
    Screens screens{screensEnvironment()}; // the backend chosen at start
    std::unique_ptr<LookOutput> desktopOutput;
    XdgAutostart autostart;
    UPowerKeyboard keyboard{QDBusConnection::systemBus()};
    PortalAppearance appearance{runLoop, QDBusConnection::sessionBus()};
    GeoClueLocation location{QDBusConnection::systemBus()};
    SessionSignals sessionSignals{QDBusConnection::systemBus(), QDBusConnection::sessionBus()};
    std::shared_ptr<const SystemJournal> journal = std::make_shared<SystemJournal>();
    X11ScreenSaver screenSaver{runLoop};
};

} // namespace zelvane
