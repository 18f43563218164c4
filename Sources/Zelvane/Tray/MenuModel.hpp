#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

namespace zelvane {

struct MenuItem;
using Menu = std::vector<MenuItem>;

// The choice an item stands for: a warmth's raw value, a bedtime in minutes.
using MenuChoice = std::variant<std::monostate, std::string, int>;

// One entry of a menu, as plain data that any view can show: the tray's exported menu, the
// window, the dump. Titles are the literal text (no mnemonic markers).
struct MenuItem {
    enum class Kind { item, separator, slider };

    Kind kind = Kind::item;
    // Names the same entry in every build of the menu (views use it for stable ids).
    std::string identifier;
    std::string title;
    bool enabled = true;
    bool checkable = false;
    bool checked = false;
    // A letter used with the Control key ("q"), or empty: for the windows' own menus only (a
    // panel cannot deliver it).
    std::string shortcut;
    MenuChoice choice;
    // Called with the item itself when the user chooses it; absent for information lines.
    std::function<void(const MenuItem&)> action;
    bool hasSubmenu = false;
    Menu submenu;
    // Sliders: the brightness factor 0.3 to 1.0 and what a movement calls.
    double value = 0;
    std::function<void(double)> onValueChange;

    static MenuItem separator(std::string identifier) {
        MenuItem item;
        item.kind = Kind::separator;
        item.identifier = std::move(identifier);
        return item;
    }
};

// A slider's label: the factor as a whole percentage, half away from zero ("76%").
std::string percentText(double value);

// A brightness factor from outside (a panel's event, the running copy's menu) within 0.3 to
// 1; absent when it is not a number at all, which std::clamp would let through.
std::optional<double> sliderFactor(double value);
// A slider's label where no slider can be shown (a panel's menu): the display's name with its
// brightness, "DELL U2720Q — 80 %"; and the name back from such a label.
std::string sliderLabel(const MenuItem& slider);
std::string sliderName(const std::string& label);

// The entry with this identifier anywhere in the menu, or null.
const MenuItem* findItem(const Menu& menu, const std::string& identifier);

// Prints a built menu as indented text, one line per item.
void dump(const Menu& menu, const std::string& indent, std::ostream& out);

} // namespace zelvane
