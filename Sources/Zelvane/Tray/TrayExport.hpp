#pragma once

#include "DBus.hpp"
#include "DBusMenuNames.hpp"
#include "MenuController.hpp"
#include "RemoteControl.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace zelvane {

// What the tray asks of the application besides the menu.
struct TrayServices {
    // Opens the menu's window (a left click, or a second start), at a screen point when the
    // panel gave one.
    std::function<void(std::optional<std::pair<int, int>> at)> openWindow;
    // Opens the menu as a popup at a screen point (panels that draw no menu themselves).
    std::function<void(int x, int y)> openContextMenu;
    // Opens the slider window of one brightness item (by its dbusmenu id).
    std::function<void(int id)> openSlider;
    // Hands over the panel's activation token for the next window opened (Wayland focus).
    std::function<void(std::string token)> provideActivationToken;
    // Where the symbols' themed icons and their pixmaps lie (the resources' "icons" folder).
    std::filesystem::path iconDirectory;
};

// The tray served by the program itself on the session bus: an org.kde.StatusNotifierItem
// with the controller's menu over com.canonical.dbusmenu, registered with the panel's
// org.kde.StatusNotifierWatcher whenever one exists (also one that appears later). The
// program's own name, org.zelvane.Zelvane, is the control service's (App/ControlService).
class TrayExport {
  public:
    TrayExport(DBus::Connection& bus, MenuController& controller, TrayServices services);
    ~TrayExport();
    TrayExport(const TrayExport&) = delete;
    TrayExport& operator=(const TrayExport&) = delete;

    // The bus name of the item, "org.kde.StatusNotifierItem-PID-1".
    const std::string& serviceName() const;
    // True once a watcher accepted the item.
    bool registered() const;

    // The bus names of the application and the object paths, for the window and the tests.
    static constexpr const char* applicationName = RemoteControl::busName;
    static constexpr const char* applicationPath = RemoteControl::objectPath;
    static constexpr const char* itemPath = "/StatusNotifierItem";
    static constexpr const char* menuPath = dbusMenuPath;
    static constexpr const char* watcherName = "org.kde.StatusNotifierWatcher";

    struct Parts;

  private:
    std::unique_ptr<Parts> parts_;
};

} // namespace zelvane
