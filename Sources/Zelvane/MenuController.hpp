#pragma once

#include "Calendar.hpp"
#include "Instant.hpp"
#include "Look.hpp"
#include "Platform/DisplayDriver.hpp"
#include "Platform/LoginService.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

class QAction;
class QMenu;

namespace zelvane {

class Engine;

// What the menu reaches besides the engine.
struct MenuServices {
    LoginService* login = nullptr;        // "Open at login"; absent: the item is unmarked
    std::function<void()> setUpExtension; // "Set up Comet extension…"
    std::function<void()> bringToFront;   // before asking for location permission
    std::function<void()> quit;           // "Quit Zelvane"
};

// The tray icon and its menu, rebuilt from the engine every time it opens; it keeps no state
// of the night. The Qt parts live in the UI module behind this header, so the report can use
// `clock` without Qt.
class MenuController {
  public:
    // Local "HH:MM" (24-hour, seconds dropped) of an instant.
    static std::string clock(Instant instant, const Calendar& calendar);

    // `showIcon` false builds the menu without putting an icon in a tray (the menu dump, or
    // a session without a tray).
    MenuController(std::shared_ptr<Engine> engine, MenuServices services, bool showIcon);
    ~MenuController();

    std::string symbolName() const;
    std::string statusText() const;
    std::string timesText() const;
    // Updates the icon and the information lines of an open menu.
    void refresh();
    // Rebuilds the menu, as just before it opens.
    void menuNeedsUpdate();
    QMenu* menu() const;

    QMenu* warmthMenu(Warmth current);
    QMenu* bedtimeMenu(std::optional<int> override);
    QMenu* brightnessMenu();

    // The actions; each reads what it needs from the sending item.
    void resume();
    void pauseHour();
    void pauseMorning();
    void previewTonight();
    void chooseWarmth(QAction* sender);
    void chooseBedtime(QAction* sender);
    void toggleDarkMode();
    void toggleKeyboard();
    void toggleLogin();
    void setUpExtension();
    void allowLocation();
    void quit();

  private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

// Prints a built menu as indented text, one line per item.
void dump(QMenu* menu, const std::string& indent, std::ostream& out);

} // namespace zelvane
