#pragma once

#include <QDBusConnection>
#include <memory>

class QWidget;

namespace zelvane {

// The menu of the running copy in a window of this process, read over the session bus from
// its exported menu and sending its choices back, for desktops without a panel that shows
// tray icons. Arguments after "--menu-window": none (the window), "--at X Y" (the window at a
// screen point where the platform lets a window place itself), "--popup X Y" (the menu as a
// popup at a screen point), "--slider ID" (one brightness slider in a small window),
// "--extension-setup DIRECTORY" (the browser extension's guided setup).
int runMenuWindow(int argc, char** argv);

// The whole menu laid out in a small window that behaves as a panel's menu, built from the running
// copy's exported menu on `bus` and rebuilt as that menu changes; its widgets send their choices
// back. Not shown until the caller shows `widget()`.
class MenuWindow {
  public:
    explicit MenuWindow(QDBusConnection bus);
    ~MenuWindow();
    MenuWindow(const MenuWindow&) = delete;
    MenuWindow& operator=(const MenuWindow&) = delete;

    QWidget& widget();

    // The object name of the labels that show the menu's information lines.
    static constexpr const char* informationLine = "information-line";

  private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

} // namespace zelvane
