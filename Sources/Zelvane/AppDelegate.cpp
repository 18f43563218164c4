#include "AppDelegate.hpp"

#include "DisplayEvents.hpp"
#include "ExtensionSetup.hpp"
#include "MenuController.hpp"
#include "MenuWindow.hpp"
#include "NightServer.hpp"
#include "Platform/Linux/LinuxPlatform.hpp"
#include "Platform/Linux/QtRunLoop.hpp"
#include "Platform/Linux/X11Displays.hpp"
#include "TrayExport.hpp"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QGuiApplication>
#include <QProcess>
#include <QSocketNotifier>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <iostream>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <unistd.h>
#include <vector>

#ifndef ZELVANE_INSTALL_BINDIR
#define ZELVANE_INSTALL_BINDIR "/usr/local/bin"
#endif

namespace zelvane {

namespace {

// A Wayland session, or an X display that accepts us: Qt aborts on a display it cannot open.
bool hasGraphicalSession() {
    if (const char* wayland = std::getenv("WAYLAND_DISPLAY"); wayland && *wayland) return true;
    const char* display = std::getenv("DISPLAY");
    return display && *display && X11Displays().connected();
}

// Only a copy in the configured install prefix registers itself to open at login.
bool isInstalledCopy() {
    std::error_code error;
    return std::filesystem::equivalent(executablePath().parent_path(), ZELVANE_INSTALL_BINDIR,
                                       error);
}

// True when another copy already holds the lock. The lock dies with its process, so a crashed
// copy never blocks the next start.
bool anotherInstanceRuns() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string path = runtime && *runtime ? std::string(runtime) + "/zelvane.lock"
                                           : "/tmp/zelvane-" + std::to_string(::getuid()) + ".lock";
    // Never through a link: in /tmp another user could plant one.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return true;
    }
    return false; // the descriptor stays open, holding the lock, for the life of the process
}

sigset_t terminationSignals() {
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int signal : {SIGTERM, SIGINT, SIGHUP})
        sigaddset(&blocked, signal);
    return blocked;
}

// Qt aborts when no platform plugin starts (a Wayland session without Qt's Wayland plugin
// and no X display, say). So the plugins it tries end with offscreen, and what the failing
// ones say is held back until it is known whether one of them started.
class PlatformStart {
  public:
    explicit PlatformStart(bool session) {
        if (!session) {
            ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
            return;
        }
        const char* chosen = std::getenv("QT_QPA_PLATFORM");
        const char* sessionType = std::getenv("XDG_SESSION_TYPE");
        // Qt's own choice on Debian when nothing is set: xcb in an X11 session, else Wayland
        // first.
        std::string plugins = chosen && *chosen                                  ? chosen
                              : sessionType && std::string(sessionType) == "x11" ? "xcb"
                                                                                 : "wayland;xcb";
        firstIsOffscreen_ = plugins.rfind("offscreen", 0) == 0;
        if (plugins.find("offscreen") == std::string::npos) plugins += ";offscreen";
        ::setenv("QT_QPA_PLATFORM", plugins.c_str(), 1);
        held().clear();
        previous_ = qInstallMessageHandler(
            [](QtMsgType type, const QMessageLogContext& context, const QString& message) {
                held().push_back(qFormatLogMessage(type, context, message).toStdString());
            });
        holding_ = true;
    }
    // Once the application object exists: true when only the last resort started.
    bool fellBack() {
        if (holding_) {
            qInstallMessageHandler(previous_);
            holding_ = false;
            fellBack_ = !firstIsOffscreen_ && QGuiApplication::platformName() == "offscreen";
            if (!fellBack_)
                for (const std::string& line : held())
                    std::cerr << line << "\n";
            held().clear();
        }
        return fellBack_;
    }

  private:
    static std::vector<std::string>& held() {
        static std::vector<std::string> lines;
        return lines;
    }
    QtMessageHandler previous_ = nullptr;
    bool holding_ = false, firstIsOffscreen_ = false, fellBack_ = false;
};

// Another process of this executable for a window: the resident copy loads no widgets.
void openWindowProcess(const QStringList& arguments) {
    QProcess::startDetached(QString::fromStdString(executablePath().string()),
                            QStringList{"--menu-window"} + arguments);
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
    std::unique_ptr<MenuController> menu;
    std::unique_ptr<TrayExport> tray;
    std::unique_ptr<NightServer> nightServer;
    std::unique_ptr<QSocketNotifier> signalSource;
    int signalFd = -1;
};

AppDelegate::AppDelegate(bool withTray) : parts_(std::make_unique<Parts>()) {
    parts_->withTray = withTray;
}

AppDelegate::~AppDelegate() {
    // The notifier stops watching before its descriptor is closed (and may be reused).
    parts_->signalSource.reset();
    if (parts_->signalFd >= 0) ::close(parts_->signalFd);
}

void AppDelegate::applicationDidFinishLaunching() {
    Parts& p = *parts_;
    p.store = std::make_unique<SettingsStore>(SettingsStore::defaultDirectory());
    CometExtension::sync(resourcesDirectory(), p.store->directory());
    p.platform.screens.watch(p.runLoop);
    p.displayEvents = std::make_unique<DisplayEventRecorder>(
        p.runLoop, p.store->directory() / DisplayEventLog::fileName);
    p.displayEvents->listen(p.platform.sessionActivity);
    p.displayEvents->listen(p.platform.screenSaver);
    p.displayEvents->poll([&saver = p.platform.screenSaver] { return saver.displayPowerOn(); });
    p.platform.useStorage(p.store->directory());
    EngineEnvironment environment = p.platform.environment();
    environment.journal = &p.platform.journal; // the nights before the program ran
    p.engine = Engine::create(*p.store, std::move(environment));
    SettingsStore* store = p.store.get();
    p.menu = std::make_unique<MenuController>(
        p.engine, MenuServices{&p.platform.autostart,
                               [store] { ExtensionSetup::showSetup(store->directory()); }, [] {},
                               [] { QApplication::quit(); }});
    if (p.withTray)
        p.tray =
            std::make_unique<TrayExport>(QDBusConnection::sessionBus(), *p.menu, trayServices());
    p.engine->start();
    p.nightServer = std::make_unique<NightServer>(nightStateProvider(p.engine));
    p.nightServer->start();
    LoginItem::setUpOnFirstLaunch(p.platform.autostart, *p.store, isInstalledCopy());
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
                             QApplication::quit();
                         });
    }
}

void AppDelegate::applicationWillTerminate() {
    if (parts_->engine) parts_->engine->shutdown();
}

extern "C" int zelvaneApplicationMain(int argc, char** argv) {
    if (anotherInstanceRuns()) {
        activateRunningCopy(argc, argv);
        return 0;
    }
    sigset_t blocked = terminationSignals();
    ::pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    // The tray lives on the session bus, drawn by the panel: it needs no display of ours.
    bool graphical = hasGraphicalSession();
    bool withTray = QDBusConnection::sessionBus().isConnected();
    if (!graphical && !withTray)
        std::cerr << "Zelvane: no graphical session; running without a tray icon" << std::endl;
    PlatformStart start(graphical);
    QApplication application(argc, argv);
    if (start.fellBack()) {
        std::cerr << "Zelvane: no Qt platform plugin can start here; running without a tray icon"
                  << std::endl;
        withTray = false;
    }
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setApplicationName("Zelvane");
    AppDelegate delegate(withTray);
    delegate.applicationDidFinishLaunching();
    int status = application.exec();
    delegate.applicationWillTerminate();
    return status;
}

extern "C" int zelvaneDumpMenuMain(int argc, char** argv) {
    PlatformStart start(hasGraphicalSession());
    QApplication application(argc, argv);
    start.fellBack();
    QtRunLoop runLoop;
    LinuxPlatform platform(runLoop);
    SettingsStore store(SettingsStore::defaultDirectory());
    platform.useStorage(store.directory()); // for the status line; the dump writes nothing
    auto engine = Engine::create(store, platform.environment());
    // The engine holds the stored history from its creation; the power log is not read.
    engine->setSnapshot(engine->makeSnapshot(runLoop.now()));
    MenuController controller(engine, MenuServices{&platform.autostart, {}, {}, {}});
    controller.menuNeedsUpdate();
    dump(controller.menu(), "", std::cout);
    std::cout.flush();
    return 0;
}

extern "C" int zelvaneMenuWindowMain(int argc, char** argv) {
    if (!hasGraphicalSession()) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    return runMenuWindow(argc, argv);
}

} // namespace zelvane
