#include "AppDelegate.hpp"

#include "CometExtension.hpp"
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

#ifndef ZELVANE_INSTALL_BINDIR
#define ZELVANE_INSTALL_BINDIR "/usr/local/bin"
#endif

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

// Only a copy in the configured install prefix registers itself to open at login.
bool isInstalledCopy() {
    std::error_code error;
    return std::filesystem::equivalent(executablePath().parent_path(), ZELVANE_INSTALL_BINDIR,
                                       error);
}

// Every signal whose default ends the process and that can be caught, so that each ends in a
// clean quit that gives the screens their ramps back. The faults (SIGSEGV, SIGBUS, SIGFPE,
// SIGILL, SIGABRT, SIGTRAP, SIGSYS) keep their default; the guardian answers for them.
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

// The X11 ramps given back by a child that outlives a crash or a SIGKILL of this process.
std::unique_ptr<Guardian> startGuardian() {
    return Guardian::start([] { giveX11RampsBack(SettingsStore::defaultDirectory()); });
}

// Another process of this executable for a window: the resident copy loads no widgets.
void openWindowProcess(const QStringList& arguments) {
    std::vector<std::string> command{executablePath().string(), "--menu-window"};
    for (const QString& argument : arguments)
        command.push_back(argument.toStdString());
    startDetached(command);
}

TrayServices trayServices() {
    TrayServices services;
    services.openWindow = [](std::optional<std::pair<int, int>> at) {
        openWindowProcess(
            at ? QStringList{"--at", QString::number(at->first), QString::number(at->second)}
               : QStringList{});
    };
    services.openContextMenu = [](int x, int y) {
        openWindowProcess({"--popup", QString::number(x), QString::number(y)});
    };
    services.openSlider = [](int id) { openWindowProcess({"--slider", QString::number(id)}); };
    services.iconDirectory = resourcesDirectory() / "icons";
    return services;
}

// Asks the running copy for its window: the way back where no panel shows its icon.
void activateRunningCopy(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return;
    QDBusMessage call =
        QDBusMessage::createMethodCall(TrayExport::applicationName, TrayExport::applicationPath,
                                       TrayExport::applicationName, "Activate");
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
    std::unique_ptr<TrayExport> tray;
    std::unique_ptr<NightServer> nightServer;
    std::unique_ptr<QSocketNotifier> signalSource;
    int signalFd = -1;
    Guardian* guardian = nullptr;
};

AppDelegate::AppDelegate(bool withTray, Guardian* guardian) : parts_(std::make_unique<Parts>()) {
    parts_->withTray = withTray;
    parts_->guardian = guardian;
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
    p.engine->start();
    // From the first write on, the X11 ramps are ours until the engine gives them back; a
    // compositor or a desktop's night light takes its own back by itself.
    if (p.guardian && p.platform.screens.backend() == ScreenBackend::x11RandR) p.guardian->arm();
    // What the opening look does not need waits until its first frame is on the screens.
    p.engine->afterNextFrame([&p] { finishLaunching(p); });
    // The signals were blocked before any thread started; they arrive here as events.
    sigset_t blocked = terminationSignals();
    p.signalFd = ::signalfd(-1, &blocked, SFD_CLOEXEC | SFD_NONBLOCK);
    if (p.signalFd >= 0) {
        p.signalSource = std::make_unique<QSocketNotifier>(p.signalFd, QSocketNotifier::Read);
        QObject::connect(p.signalSource.get(), &QSocketNotifier::activated, p.signalSource.get(),
                         [fd = p.signalFd] {
                             signalfd_siginfo info;
                             while (::read(fd, &info, sizeof info) == sizeof info) {
                             }
                             QCoreApplication::quit();
                         });
    }
}

void AppDelegate::finishLaunching(Parts& p) {
    CometExtension::sync(resourcesDirectory(), p.store->directory());
    p.displayEvents = std::make_unique<DisplayEventRecorder>(
        p.runLoop, p.store->directory() / DisplayEventLog::fileName);
    p.displayEvents->listen(p.platform.sessionSignals);
    p.displayEvents->listen(p.platform.screenSaver);
    p.displayEvents->poll([&saver = p.platform.screenSaver] { return saver.displayPowerOn(); });
    if (p.withTray)
        p.tray =
            std::make_unique<TrayExport>(QDBusConnection::sessionBus(), *p.menu, trayServices());
    p.nightServer = std::make_unique<NightServer>(nightStateProvider(p.engine));
    p.nightServer->start();
    LoginItem::setUpOnFirstLaunch(p.platform.autostart, *p.store, isInstalledCopy());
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
    AppDelegate delegate(withTray, guardian.get());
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
