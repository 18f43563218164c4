#include "AppDelegate.hpp"

#include "CometExtension.hpp"
#include "ControlService.hpp"
#include "DisplayEvents.hpp"
#include "Guardian.hpp"
#include "Installation.hpp"
#include "LinuxPlatform.hpp"
#include "Log.hpp"
#include "LoginItem.hpp"
#include "MenuController.hpp"
#include "NightServer.hpp"
#include "Process.hpp"
#include "SingleInstance.hpp"
#include "TrayExport.hpp"
#include "WindowProcesses.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <malloc.h>
#include <sstream>
#include <vector>

namespace zelvane {

namespace {

// A Wayland session, or an X display that accepts us: Qt aborts on a display it cannot open.
// The screens' own connection answers where the start opened the X display.
bool hasGraphicalSession(const Screens& screens) {
    if (const char* wayland = std::getenv("WAYLAND_DISPLAY"); wayland && *wayland) return true;
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) return false;
    const SessionFacts& facts = screens.facts();
    if (!facts.waylandSession && facts.desktopNightLight == DesktopNightLight::none)
        return facts.xAnswers;
    return xDisplayAnswers();
}

// Every signal whose default ends the process and that can be caught, so that each ends in a
// clean quit that gives the screens their ramps back; but SIGUSR1 toggles, as in Redshift. The
// faults (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS) keep their default; the
// guardian answers for them.
sigset_t terminationSignals() {
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU,
                       SIGXFSZ, SIGVTALRM, SIGPROF, SIGSTKFLT, SIGPWR, SIGIO})
        sigaddset(&blocked, signal);
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal)
        sigaddset(&blocked, signal);
    return blocked;
}

// The X11 ramps and the desktops' night lights given back, as `--reset` does, by a child that
// outlives a crash or a SIGKILL of this process; none where nothing would be left to give back.
std::unique_ptr<Guardian> startGuardian() {
    if (!aKillMayLeaveTheScreensTinted(Screens::processEnvironment())) return nullptr;
    return Guardian::start([](const std::string& bases) {
        giveX11RampsBack(SettingsStore::defaultDirectory(), bases);
        giveDesktopValuesBack(SettingsStore::defaultDirectory());
    });
}

// Another process of this executable for a window: the resident copy loads no widgets.
std::vector<std::string> windowCommand(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {executablePath().string(), "--menu-window"});
    return arguments;
}

void openWindowProcess(std::vector<std::string> arguments) {
    startDetached(windowCommand(std::move(arguments)));
}

TrayServices trayServices(WindowProcesses& windows) {
    using Kind = WindowProcesses::Kind;
    auto open = [&windows](Kind kind, std::vector<std::string> arguments) {
        windows.open(kind, windowCommand(std::move(arguments)));
    };
    TrayServices services;
    services.openWindow = [open](std::optional<std::pair<int, int>> at) {
        open(Kind::menu, at ? std::vector<std::string>{"--at", std::to_string(at->first),
                                                       std::to_string(at->second)}
                            : std::vector<std::string>{});
    };
    services.openContextMenu = [open](int x, int y) {
        open(Kind::menu, {"--popup", std::to_string(x), std::to_string(y)});
    };
    services.openSlider = [open](int id) { open(Kind::slider, {"--slider", std::to_string(id)}); };
    services.provideActivationToken = [&windows](std::string token) {
        windows.useActivationToken(std::move(token));
    };
    services.iconDirectory = resourcesDirectory() / "icons";
    return services;
}

// The screens' way as the first line of `--gamma` names it, without its "Screens: ".
std::string backendName(const Screens& screens) {
    const std::string& title = screens.choice().title;
    const std::string prefix = "Screens: ";
    return title.rfind(prefix, 0) == 0 ? title.substr(prefix.size()) : title;
}

// Asks the running copy for its window: the way back where no panel shows its icon.
void activateRunningCopy() {
    EventLoop loop;
    DBus::Connection bus(loop, DBus::Bus::session);
    if (!bus.connected()) return;
    bus.callAndWait(bus.method(RemoteControl::busName, RemoteControl::objectPath,
                               RemoteControl::busName, "Activate"),
                    5);
}

} // namespace

struct AppDelegate::Parts {
    EventLoop runLoop;
    LinuxPlatform platform{runLoop};
    bool withTray = platform.session.connected();
    std::unique_ptr<SettingsStore> store;
    std::unique_ptr<DisplayEventRecorder> displayEvents;
    std::shared_ptr<Engine> engine;
    std::shared_ptr<MenuController> menu;
    std::unique_ptr<WindowProcesses> windows; // outlives the tray that opens them
    std::unique_ptr<TrayExport> tray;
    std::unique_ptr<NightServer> nightServer;
    std::unique_ptr<RemoteControl> control;
    std::unique_ptr<ControlService> controlService;
    Handle terminations, asked, trim;
    Guardian* guardian = nullptr;
    bool holdsLock = false;
};

AppDelegate::AppDelegate(SingleInstance& instance, Guardian* guardian)
    : parts_(std::make_unique<Parts>()) {
    parts_->guardian = guardian;
    parts_->holdsLock = instance.held();
    // Later copies connect to ask who holds the name; each is let in and closed at once.
    if (instance.descriptor() >= 0)
        parts_->asked =
            parts_->runLoop.watch(instance.descriptor(), [&instance] { instance.answerWaiting(); });
}

AppDelegate::~AppDelegate() = default;

int AppDelegate::run() {
    return parts_->runLoop.run();
}

void AppDelegate::start() {
    Parts& p = *parts_;
    bool graphicalSession = hasGraphicalSession(p.platform.screens);
    if (!p.withTray && !graphicalSession)
        Log::say("no graphical session; running without a tray icon");
    p.store = std::make_unique<SettingsStore>(SettingsStore::defaultDirectory());
    p.platform.screens.watch(p.runLoop);
    p.platform.useStorage(p.store->directory());
    p.platform.appearance.setDesktopPresent(graphicalSession);
    EngineEnvironment environment = p.platform.environment();
    environment.journal = p.platform.journal; // the nights before the program ran
    environment.runtimeDirectory = RampMemory::runtimeDirectory();
    // The guardian keeps the bases from the start, whatever the disk keeps of them.
    if (Guardian* guardian = p.guardian)
        environment.basesRead = [guardian](const Gamma::Bases& bases) {
            guardian->keep(RampMemory::encodeBases(bases));
        };
    p.engine = Engine::create(*p.store, std::move(environment));
    SettingsStore* store = p.store.get();
    p.menu = MenuController::create(
        p.engine,
        MenuServices{&p.platform.autostart,
                     [store] {
                         openWindowProcess({"--extension-setup", store->directory().string()});
                     },
                     [&p] { p.runLoop.quit(); }});
    p.control = std::make_unique<RemoteControl>(
        p.engine, p.runLoop, [&screens = p.platform.screens] { return backendName(screens); });
    if (p.holdsLock) p.platform.takeOverScreens(p.engine);
    p.engine->start();
    // From the first write on, the screens are ours until the engine gives them back (a
    // desktop night light may take over from the X11 ramps later); the guardian gives back
    // only what still shows our last write.
    if (p.guardian && p.holdsLock) p.guardian->arm();
    // What the opening look does not need waits until its first frame is on the screens.
    p.engine->afterNextFrame([&p] { finishLaunching(p); });
    // The signals were blocked before any thread started; they arrive here as events.
    p.terminations = p.runLoop.signals(terminationSignals(), [&p](int signal) {
        if (signal == SIGUSR1)
            p.control->toggle();
        else
            p.runLoop.quit();
    });
}

void AppDelegate::finishLaunching(Parts& p) {
    CometExtension::sync(resourcesDirectory(), p.store->directory());
    p.displayEvents = std::make_unique<DisplayEventRecorder>(
        p.runLoop, p.store->directory() / DisplayEventLog::fileName);
    p.displayEvents->listen(p.platform.sessionSignals);
    p.displayEvents->listen(p.platform.screenSaver);
    // DPMS is an X server's, and Xwayland's says nothing of a Wayland session's screens.
    if (const SessionFacts& facts = p.platform.screens.facts();
        facts.xDisplaySet && !facts.waylandSession)
        p.displayEvents->poll([&saver = p.platform.screenSaver] { return saver.displayPowerOn(); });
    p.windows = std::make_unique<WindowProcesses>(
        p.runLoop,
        [](const std::vector<std::string>& arguments, const std::vector<std::string>& environment) {
            return startDetached(arguments, environment);
        });
    if (p.withTray)
        p.tray =
            std::make_unique<TrayExport>(p.platform.session, *p.menu, trayServices(*p.windows));
    // Scripts, keys and bars reach it also where no panel exists. The name comes last: whoever
    // sees it finds the exported menu too (the window reads it under this name).
    if (p.withTray)
        p.controlService = std::make_unique<ControlService>(p.platform.session, *p.control, [&p] {
            trayServices(*p.windows).openWindow(std::nullopt);
        });
    p.nightServer = std::make_unique<NightServer>(p.runLoop, nightStateProvider(p.engine));
    p.nightServer->start();
    // Only a copy in the configured install prefix registers itself to open at login.
    LoginItem::setUpOnFirstLaunch(p.platform.autostart, *p.store,
                                  installedExecutable().has_value());
    // The start-up's passing blocks (the zone table's text, the first replies) lie between
    // blocks that stay, where the allocator would keep their pages for the life of the
    // program: once the replies are in, they go back.
    p.trim = p.runLoop.after(2.0, [] { ::malloc_trim(0); });
}

void AppDelegate::stop() {
    if (parts_->engine) parts_->engine->shutdown();
    if (parts_->guardian) parts_->guardian->release();
}

extern "C" int zelvaneApplicationMain(int argc, char** argv) {
    Log::useArguments(argc, argv);
    SingleInstance instance; // held for the life of the process
    if (instance.anotherRuns()) {
        activateRunningCopy();
        return 0;
    }
    // One malloc arena for the few threads (the power log's reader, a settings write): an
    // arena of its own for each would keep pages for a handful of small blocks.
    ::mallopt(M_ARENA_MAX, 1);
    // Before any thread: the child is a copy of this one.
    std::unique_ptr<Guardian> guardian = startGuardian();
    sigset_t blocked = terminationSignals();
    ::pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    // A write to a closed pipe or socket is a failed write, not the end of the program.
    ::signal(SIGPIPE, SIG_IGN);
    // The tray lives on the session bus, drawn by the panel, and windows are processes of their
    // own: this copy needs no toolkit.
    AppDelegate delegate(instance, guardian.get());
    delegate.start();
    int status = delegate.run();
    delegate.stop();
    return status;
}

extern "C" int zelvaneDumpMenuMain(int argc, char** argv) {
    Log::useArguments(argc, argv);
    EventLoop runLoop;
    LinuxPlatform platform(runLoop);
    SettingsStore store(SettingsStore::defaultDirectory());
    platform.useStorage(store.directory()); // for the status line; the dump writes nothing
    auto engine = Engine::create(store, platform.environment());
    // The engine holds the stored history from its creation; the power log is not read.
    engine->setSnapshot(engine->makeSnapshot(runLoop.now()));
    auto controller = MenuController::create(engine, MenuServices{&platform.autostart, {}, {}});
    controller->menuNeedsUpdate();
    // Through a string: the resident module holds no standard streams, whose set-up at load
    // would cost every copy of the program.
    std::ostringstream text;
    dump(controller->menu(), "", text);
    std::fwrite(text.str().data(), 1, text.str().size(), stdout);
    std::fflush(stdout);
    return 0;
}

} // namespace zelvane
