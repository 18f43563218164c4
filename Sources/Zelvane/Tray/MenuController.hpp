#pragma once

#include "Autostart.hpp"
#include "Calendar.hpp"
#include "Curve.hpp"
#include "DisplayDriver.hpp"
#include "Instant.hpp"
#include "Look.hpp"
#include "MenuModel.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace zelvane {

class Engine;

// The phase as the menu names it ("Before bed").
std::string phaseName(Phase phase);

// What the menu reaches besides the engine.
struct MenuServices {
    Autostart* autostart = nullptr;       // "Open at login"; absent: the item is unmarked
    std::function<void()> setUpExtension; // "Set up Comet extension…"
    std::function<void()> quit;           // "Quit Zelvane"
};

// What changed since a view last looked.
struct MenuChange {
    bool symbol = false; // the icon's symbol
    bool lines = false;  // the titles of the two information lines
    bool layout = false; // the whole menu was rebuilt
};

// The tray's state and its menu as a model without any toolkit, rebuilt from the engine
// every time it opens; it keeps no state of the night. Views (the exported tray menu, the
// window, the dump) show the model and call its items' actions.
class MenuController : public std::enable_shared_from_this<MenuController> {
  public:
    // Local "HH:MM" (24-hour, seconds dropped) of an instant.
    static std::string clock(Instant instant, const Calendar& calendar);
    // The bedtimes the menu offers, in minutes after midnight: 21:00 to 02:00 every half hour.
    static constexpr int bedtimeChoices[] = {1260, 1290, 1320, 1350, 1380, 1410,
                                             0,    30,   60,   90,   120};

    // Shared: the items' actions hold the controller weakly, as copies of a menu may outlive it.
    static std::shared_ptr<MenuController> create(std::shared_ptr<Engine> engine,
                                                  MenuServices services);
    ~MenuController();
    MenuController(const MenuController&) = delete;
    MenuController& operator=(const MenuController&) = delete;

    std::string symbolName() const;
    std::string statusText() const;
    std::string timesText() const;
    // Updates the symbol and the information lines of the last build.
    void refresh();
    // Rebuilds the menu, as just before it opens.
    void menuNeedsUpdate();
    // The last build; empty until the first.
    const Menu& menu() const { return menu_; }
    const std::string& lastSymbol() const { return lastSymbol_; }

    Menu warmthMenu(Warmth current);
    Menu bedtimeMenu(std::optional<int> override);
    Menu brightnessMenu();

    // The actions; each reads what it needs from the sending item.
    void resume();
    void pauseHour();
    void pauseMorning();
    void previewTonight();
    void takeBackNightLight();
    void chooseWarmth(const MenuItem& sender);
    void chooseBedtime(const MenuItem& sender);
    void toggleDarkMode();
    void toggleKeyboard();
    void toggleLogin();
    void setUpExtension();
    void allowLocation();
    void quit();

    // A view is told of every change until it stops observing; returns its token.
    int observe(std::function<void(MenuChange)> view);
    void stopObserving(int token);

  private:
    MenuController(std::shared_ptr<Engine> engine, MenuServices services);
    void notify(MenuChange change);
    // An action that calls `member` while the controller lives.
    std::function<void(const MenuItem&)> weakly(void (MenuController::*member)());
    std::function<void(const MenuItem&)> weakly(void (MenuController::*member)(const MenuItem&));

    std::shared_ptr<Engine> engine_;
    MenuServices services_;
    Menu menu_;
    std::string lastSymbol_;
    std::map<int, std::function<void(MenuChange)>> views_;
    int nextToken_ = 0;
};

} // namespace zelvane
