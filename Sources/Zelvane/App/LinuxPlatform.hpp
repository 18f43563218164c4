#pragma once

#include "DBus.hpp"
#include "DesktopWatch.hpp"
#include "Engine.hpp"
#include "EventLoop.hpp"
#include "GeoClueLocation.hpp"
#include "Installation.hpp"
#include "Log.hpp"
#include "PortalAppearance.hpp"
#include "ScreenBackend.hpp"
#include "SessionSignals.hpp"
#include "SystemJournal.hpp"
#include "UPowerKeyboard.hpp"
#include "X11ScreenSaver.hpp"
#include "XdgAutostart.hpp"

#include <memory>

namespace zelvane {

// The composition root: the Linux implementations of the platform services, owned together,
// with the screen backend chosen at start, handed to the engine as its environment. One
// connection to each bus serves them all.
struct LinuxPlatform {
    explicit LinuxPlatform(EventLoop& runLoop)
        : runLoop(runLoop), autostart(installedExecutable()) {}

    EngineEnvironment environment() {
        EngineEnvironment environment{runLoop,    screens.displays(), &keyboard,
                                      appearance, location,           sessionSignals};
        environment.output = desktopOutput.get();
        return environment;
    }
    // Makes the desktop night light's output, if the start chose one; the user's own values
    // wait in the storage directory while it writes. Until `takeOverScreens` it only reads.
    void useStorage(const std::filesystem::path& directory) {
        storage = directory;
        desktopOutput = screens.desktopOutput(directory);
        if (desktopOutput) desktop = screens.facts().desktopNightLight;
    }

    // Only for the copy that holds the single-instance lock: the desktop's night light is
    // taken over, and a desktop night light that appears later (a login race, a restart into
    // another) takes over from the X11 ramps or from none. One that goes away keeps its
    // settings, which it finds again when it comes back.
    void takeOverScreens(const std::shared_ptr<Engine>& engine) {
        if (desktopOutput) desktopOutput->takeOver();
        // A wlroots compositor's screens are no desktop night light's, now or later.
        if (screens.backend() == ScreenBackend::wlrootsGamma) return;
        std::weak_ptr<Engine> weak = engine;
        desktopWatch = std::make_unique<DesktopWatch>(
            session, [this, weak] { followDesktop(weak); },
            [this, weak] {
                if (!desktopOutput) return followDesktop(weak); // one that can tint now
                desktopOutput->refresh();
                if (auto engine = weak.lock()) engine->tick(false, true);
            });
    }
    void followDesktop(const std::weak_ptr<Engine>& weak) {
        auto engine = weak.lock();
        if (!engine) return;
        DesktopNightLight now = Screens::probeDesktop();
        if (now == DesktopNightLight::none || now == desktop) return;
        std::unique_ptr<DesktopOutput> next = Screens::desktopOutput(now, storage);
        if (!next || !next->canTint()) return;
        Log::debug("screens: " + next->desktop() + "'s night light appeared; moving to it");
        next->takeOver();
        engine->useOutput(next.get()); // the old output is given back before it goes
        desktopOutput = std::move(next);
        desktop = now;
    }

    // The process's environment; the desktop's night light is looked for over the program's
    // own session bus connection, so that GLib's D-Bus is loaded only on a desktop that has one.
    static Screens::Environment screensEnvironment(DBus::Connection& session) {
        Screens::Environment environment = Screens::processEnvironment();
        environment.nameHasOwner = [&session](const char* name) {
            if (!session.connected()) return false;
            DBus::Message reply =
                session.callAndWait(session
                                        .method("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner")
                                        .append(std::string(name)),
                                    1.5); // as the GLib probe
            bool owned = false;
            return !reply.error() && reply.read(owned) && owned;
        };
        return environment;
    }

    EventLoop& runLoop;
    // Before everything that uses them, and so gone after it.
    DBus::Connection session{runLoop, DBus::Bus::session};
    DBus::Connection system{runLoop, DBus::Bus::system};
    Screens screens{screensEnvironment(session)}; // the backend chosen at start
    std::filesystem::path storage;
    DesktopNightLight desktop = DesktopNightLight::none; // the one `desktopOutput` drives
    std::unique_ptr<DesktopOutput> desktopOutput;
    std::unique_ptr<DesktopWatch> desktopWatch;
    XdgAutostart autostart;
    UPowerKeyboard keyboard{system};
    PortalAppearance appearance{runLoop, session};
    GeoClueLocation location{system};
    SessionSignals sessionSignals{runLoop, system, session};
    std::shared_ptr<const SystemJournal> journal = std::make_shared<SystemJournal>();
    X11ScreenSaver screenSaver{runLoop};
};

} // namespace zelvane
