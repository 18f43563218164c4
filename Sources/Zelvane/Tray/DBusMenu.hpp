#pragma once

// The menu model as com.canonical.dbusmenu layouts, without any toolkit: what the tray
// exports. The windows read it back with Qt (Windows/QtDBusMenu.hpp).
#include "DBus.hpp"
#include "DBusMenuNames.hpp"
#include "MenuModel.hpp"

#include <map>
#include <string>
#include <vector>

namespace zelvane {

// Panels warn of every property they do not handle (LXQt's "Unhandled property update"), so
// the vendor ones go only to a caller that names them; with no names asked for, a caller gets
// the standard properties only.
DBus::Dict requestedProperties(const DBus::Dict& properties, const std::vector<std::string>& names);

// Numbers the items of a menu, the same number for the same identifier for as long as the
// numbering lives. The root is 0.
class DBusMenuIds {
  public:
    int idOf(const std::string& identifier);
    const std::string* identifierOf(int id) const;

  private:
    std::map<std::string, int> ids_;
    std::map<int, std::string> identifiers_;
    int next_ = 1;
};

// The dbusmenu properties of one item, default values left out: no shortcut (a panel cannot
// deliver one), and a slider labelled with its value (a panel shows no slider).
DBus::Dict dbusMenuProperties(const MenuItem& item);
// The whole menu as a layout under the root 0.
DBus::MenuLayout dbusMenuLayout(const Menu& menu, DBusMenuIds& ids);

} // namespace zelvane
