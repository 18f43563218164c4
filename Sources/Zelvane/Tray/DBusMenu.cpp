/*
 * Turns the toolkit-free menu model into dbusmenu layouts. dbusMenuLayout walks the items depth
 * first, taking a number for each from the caller's DBusMenuIds and its properties from
 * dbusMenuProperties. The numbering outlives a single layout: the caller has to pass the same
 * DBusMenuIds again for numbers to stay the same across rebuilds, and identifierOf then leads from
 * a number back to the item.
 */
#include "DBusMenu.hpp"

#include <algorithm>

namespace zelvane {

// Entries are never removed, so an item that leaves the menu and later returns gets its old
// number. Both maps are written together to keep the two directions in step.
int DBusMenuIds::idOf(const std::string& identifier) {
    auto found = ids_.find(identifier);
    if (found != ids_.end()) return found->second;
    int id = next_++;
    ids_[identifier] = id;
    identifiers_[id] = identifier;
    return id;
}

// Null for a number never given out, the root's 0 included. The pointer stays good when more items
// are numbered, since std::map does not move its entries.
const std::string* DBusMenuIds::identifierOf(int id) const {
    auto found = identifiers_.find(id);
    return found == identifiers_.end() ? nullptr : &found->second;
}

DBus::Dict dbusMenuProperties(const MenuItem& item) {
    DBus::Dict properties;
    if (item.kind == MenuItem::Kind::separator) {
        properties["type"] = std::string("separator");
        return properties;
    }
    std::string label = item.kind == MenuItem::Kind::slider ? sliderLabel(item) : item.title;
    // dbusmenu labels treat "_" as the mnemonic marker.
    std::string escaped;
    // "a_b" goes out as "a__b", which a panel shows with a single underscore.
    for (char c : label)
        escaped += c == '_' ? std::string("__") : std::string(1, c);
    properties["label"] = escaped;
    if (!item.enabled) properties["enabled"] = false;
    if (item.checkable) {
        properties["toggle-type"] = std::string("checkmark");
        properties["toggle-state"] = std::int32_t(item.checked ? 1 : 0);
    }
    if (item.hasSubmenu) properties["children-display"] = std::string("submenu");
    if (item.kind == MenuItem::Kind::slider) properties[sliderValueProperty] = item.value;
    return properties;
}

DBus::Dict requestedProperties(const DBus::Dict& properties,
                               const std::vector<std::string>& names) {
    DBus::Dict chosen;
    // With no names given, rfind from position 0 finds the vendor prefix just at the start of a
    // name, and such names are left out.
    for (const auto& [name, value] : properties)
        if (names.empty() ? name.rfind("x-zelvane-", 0) != 0
                          : std::find(names.begin(), names.end(), name) != names.end())
            chosen.emplace(name, value);
    return chosen;
}

namespace {

// An item's number comes from its identifier, not its position, so reordering the menu changes no
// number. The recursion ends at an item whose submenu is empty.
void addChildren(DBus::MenuLayout& parent, const Menu& menu, DBusMenuIds& ids) {
    for (const MenuItem& item : menu) {
        DBus::MenuLayout child;
        child.id = ids.idOf(item.identifier);
        child.properties = dbusMenuProperties(item);
        addChildren(child, item.submenu, ids);
        parent.children.push_back(std::move(child));
    }
}

} // namespace

DBus::MenuLayout dbusMenuLayout(const Menu& menu, DBusMenuIds& ids) {
    DBus::MenuLayout root;
    root.properties["children-display"] = std::string("submenu");
    addChildren(root, menu, ids);
    return root;
}

} // namespace zelvane
