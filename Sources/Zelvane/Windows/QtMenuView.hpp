#pragma once

#include "MenuModel.hpp"

#include <QMenu>
#include <string>

namespace zelvane {

// Fills a QMenu with the items of a menu model: checkable actions, submenus, and for each
// slider an action that shows the slider inside the menu and, where the menu is drawn by
// another program that shows no widget, opens a slider window when chosen. Whatever the menu
// held before is deleted, its submenus included.
void fillMenu(QMenu& menu, const Menu& model);

// Gives the first actions of a filled menu the titles of the model's first items (the
// information lines that follow the engine while the menu is open).
void retitle(QMenu& menu, const Menu& model, int count);

// Menu titles treat "&" as a mnemonic marker: keep it literal.
QString menuTitle(const std::string& text);

// Moves a window next to a screen point (a click on the panel, the pointer) and inside the
// screen that holds it: below and to the right of the point where there is room, else above
// or to the left. Where the compositor places windows itself (Wayland) this changes nothing.
void placeNear(QWidget& window, QPoint point);

// A slider in a small window of its own at the pointer, which behaves as a panel's menu, for
// menus that show no widget inside an item. The window deletes itself when closed.
QWidget* openSliderWindow(const QString& name, double value, std::function<void(double)> onChange);

} // namespace zelvane
