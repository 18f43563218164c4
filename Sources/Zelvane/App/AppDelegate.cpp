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
#include "QtRunLoop.hpp"
#include "SingleInstance.hpp"
#include "TrayExport.hpp"
#include "WindowProcesses.hpp"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QSocketNotifier>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <malloc.h>
#include <sstream>
#include <sys/signalfd.h>
#include <unistd.h>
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
std::vector<std::string> windowCommand(const QStringList& arguments) {
    std::vector<std::string> command{executablePath().string(), "--menu-window"};
    for (const QString& argument : arguments)
        command.push_back(argument.toStdString());
    return command;
}

void openWindowProcess(const QStringList& arguments) {
    startDetached(windowCommand(arguments));
}

TrayServices trayServices(WindowProcesses& windows) {
    using Kind = WindowProcesses::Kind;
    auto open = [&windows](Kind kind, const QStringList& arguments) {
        windows.open(kind, windowCommand(arguments));
    };
    TrayServices services;
    services.openWindow = [open](std::optional<std::pair<int, int>> at) {
        open(Kind::menu,
             at ? QStringList{"--at", QString::number(at->first), QString::number(at->second)}
                : QStringList{});
    };
    services.openContextMenu = [open](int x, int y) {
        open(Kind::menu, {"--popup", QString::number(x), QString::number(y)});
    };
    services.openSlider = [open](int id) { open(Kind::slider, {"--slider", QString::number(id)}); };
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
void activateRunningCopy(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return;
    QDBusMessage call = QDBusMessage::createMethodCall(
        RemoteControl::busName, RemoteControl::objectPath, RemoteControl::busName, "Activate");
    bus.call(call, QDBus::Block, 5000);
}

} // namespace

struct AppDelegate::Parts {
    bool withTray;
    QtRunLoop runLoop;
    LinuxPlatform platform{runLoop};
    std::unique_ptr<SettingsStore> store;
    std::unique_ptr<DisplayEventRecorder> displayEvents;
    std::shared_ptr<Engine> engine;
    std::shared_ptr<MenuController> menu;
    std::unique_ptr<WindowProcesses> windows; // outlives the tray that opens them
    std::unique_ptr<TrayExport> tray;
    std::unique_ptr<NightServer> nightServer;
    std::unique_ptr<RemoteControl> control;
    std::unique_ptr<ControlService> controlService;
    std::unique_ptr<QSocketNotifier> signalSource;
    int signalFd = -1;
    Guardian* guardian = nullptr;
    bool holdsLock = false;
};

AppDelegate::AppDelegate(bool withTray, Guardian* guardian, bool holdsLock)
    : parts_(std::make_unique<Parts>()) {
    parts_->withTray = withTray;
    parts_->guardian = guardian;
    parts_->holdsLock = holdsLock;
}

AppDelegate::~AppDelegate() {
    // The notifier stops watching before its descriptor is closed (and may be reused).
    parts_->signalSource.reset();
    if (parts_->signalFd >= 0) ::close(parts_->signalFd);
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
                         openWindowProcess({"--extension-setup",
                                            QString::fromStdString(store->directory().string())});
                     },
                     [] { QCoreApplication::quit(); }});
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
    sigset_t blocked = terminationSignals();
    p.signalFd = ::signalfd(-1, &blocked, SFD_CLOEXEC | SFD_NONBLOCK);
    if (p.signalFd >= 0) {
        p.signalSource = std::make_unique<QSocketNotifier>(p.signalFd, QSocketNotifier::Read);
        QObject::connect(p.signalSource.get(), &QSocketNotifier::activated, p.signalSource.get(),
                         [fd = p.signalFd, &control = *p.control] {
                             signalfd_siginfo info;
                             bool quit = false;
                             while (::read(fd, &info, sizeof info) == sizeof info) {
                                 if (info.ssi_signo == SIGUSR1)
                                     control.toggle();
                                 else
                                     quit = true;
                             }
                             if (quit) QCoreApplication::quit();
                         });
    }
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
        p.tray = std::make_unique<TrayExport>(QDBusConnection::sessionBus(), *p.menu,
                                              trayServices(*p.windows));
    // Scripts, keys and bars reach it also where no panel exists. The name comes last: whoever
    // sees it finds the exported menu too (the window reads it under this name).
    if (p.withTray)
        p.controlService = std::make_unique<ControlService>(
            QDBusConnection::sessionBus(), *p.control,
            [&p] { trayServices(*p.windows).openWindow(std::nullopt); });
    p.nightServer = std::make_unique<NightServer>(p.runLoop, nightStateProvider(p.engine));
    p.nightServer->start();
    // Only a copy in the configured install prefix registers itself to open at login.
    LoginItem::setUpOnFirstLaunch(p.platform.autostart, *p.store,
                                  installedExecutable().has_value());
}

void AppDelegate::stop() {
    if (parts_->engine) parts_->engine->shutdown();
    if (parts_->guardian) parts_->guardian->release();
}

extern "C" int zelvaneApplicationMain(int argc, char** argv) {
    Log::useArguments(argc, argv);
    SingleInstance instance; // held for the life of the process
    if (instance.anotherRuns()) {
        activateRunningCopy(argc, argv);
        return 0;
    }
    // One malloc arena for the few threads (Qt's D-Bus thread, the power log's reader): an
    // arena of its own for each would keep pages for a handful of small blocks.
    ::mallopt(M_ARENA_MAX, 1);
    // Before any thread: the child is a copy of this one.
    std::unique_ptr<Guardian> guardian = startGuardian();
    sigset_t blocked = terminationSignals();
    ::pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    // A write to a closed pipe or socket is a failed write, not the end of the program.
    ::signal(SIGPIPE, SIG_IGN);
    // The tray lives on the session bus, drawn by the panel, and windows are processes of their
    // own: this copy needs no display connection of Qt's, nor Qt's Gui and Widgets.
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName("Zelvane");
    bool withTray = QDBusConnection::sessionBus().isConnected();
    // Later copies connect to ask who holds the name; each is let in and closed at once.
    std::unique_ptr<QSocketNotifier> asked;
    if (instance.descriptor() >= 0) {
        asked = std::make_unique<QSocketNotifier>(instance.descriptor(), QSocketNotifier::Read);
        QObject::connect(asked.get(), &QSocketNotifier::activated, asked.get(),
                         [&instance] { instance.answerWaiting(); });
    }
    AppDelegate delegate(withTray, guardian.get(), instance.held());
    delegate.start();
    int status = application.exec();
    delegate.stop();
    return status;
}

extern "C" int zelvaneDumpMenuMain(int argc, char** argv) {
    Log::useArguments(argc, argv);
    QCoreApplication application(argc, argv);
    QtRunLoop runLoop;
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
