#include "DBusMenu.hpp"

#include <QDBusMetaType>

namespace zelvane {

QDBusArgument& operator<<(QDBusArgument& argument, const DBusMenuLayout& layout) {
    argument.beginStructure();
    argument << layout.id << layout.properties;
    argument.beginArray(qMetaTypeId<QDBusVariant>());
    for (const DBusMenuLayout& child : layout.children)
        argument << QDBusVariant(QVariant::fromValue(child));
    argument.endArray();
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, DBusMenuLayout& layout) {
    argument.beginStructure();
    argument >> layout.id >> layout.properties;
    layout.children.clear();
    argument.beginArray();
    while (!argument.atEnd()) {
        QDBusVariant child;
        argument >> child;
        QVariant value = child.variant();
        if (value.canConvert<QDBusArgument>())
            layout.children.push_back(qdbus_cast<DBusMenuLayout>(value.value<QDBusArgument>()));
        else if (value.canConvert<DBusMenuLayout>())
            layout.children.push_back(value.value<DBusMenuLayout>());
    }
    argument.endArray();
    argument.endStructure();
    return argument;
}

QDBusArgument& operator<<(QDBusArgument& argument, const DBusMenuItemProperties& item) {
    argument.beginStructure();
    argument << item.id << item.properties;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, DBusMenuItemProperties& item) {
    argument.beginStructure();
    argument >> item.id >> item.properties;
    argument.endStructure();
    return argument;
}

QDBusArgument& operator<<(QDBusArgument& argument, const DBusMenuItemRemoved& item) {
    argument.beginStructure();
    argument << item.id << item.names;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, DBusMenuItemRemoved& item) {
    argument.beginStructure();
    argument >> item.id >> item.names;
    argument.endStructure();
    return argument;
}

QDBusArgument& operator<<(QDBusArgument& argument, const DBusMenuEvent& event) {
    argument.beginStructure();
    argument << event.id << event.eventId << event.data << event.timestamp;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, DBusMenuEvent& event) {
    argument.beginStructure();
    argument >> event.id >> event.eventId >> event.data >> event.timestamp;
    argument.endStructure();
    return argument;
}

QDBusArgument& operator<<(QDBusArgument& argument, const IconPixmap& pixmap) {
    argument.beginStructure();
    argument << pixmap.width << pixmap.height << pixmap.bytes;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, IconPixmap& pixmap) {
    argument.beginStructure();
    argument >> pixmap.width >> pixmap.height >> pixmap.bytes;
    argument.endStructure();
    return argument;
}

QDBusArgument& operator<<(QDBusArgument& argument, const ToolTip& tip) {
    argument.beginStructure();
    argument << tip.iconName << tip.pixmaps << tip.title << tip.description;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, ToolTip& tip) {
    argument.beginStructure();
    argument >> tip.iconName >> tip.pixmaps >> tip.title >> tip.description;
    argument.endStructure();
    return argument;
}

void registerDBusMenuTypes() {
    static bool registered = [] {
        qDBusRegisterMetaType<DBusMenuLayout>();
        qDBusRegisterMetaType<DBusMenuItemProperties>();
        qDBusRegisterMetaType<DBusMenuItemPropertiesList>();
        qDBusRegisterMetaType<DBusMenuItemRemoved>();
        qDBusRegisterMetaType<DBusMenuItemRemovedList>();
        qDBusRegisterMetaType<DBusMenuEvent>();
        qDBusRegisterMetaType<DBusMenuEventList>();
        qDBusRegisterMetaType<IconPixmap>();
        qDBusRegisterMetaType<IconPixmapList>();
        qDBusRegisterMetaType<ToolTip>();
        qDBusRegisterMetaType<QList<QStringList>>();
        return true;
    }();
    (void)registered;
}

int DBusMenuIds::idOf(const std::string& identifier) {
    auto found = ids_.find(identifier);
    if (found != ids_.end()) return found->second;
    int id = next_++;
    ids_[identifier] = id;
    identifiers_[id] = identifier;
    return id;
}

const std::string* DBusMenuIds::identifierOf(int id) const {
    auto found = identifiers_.find(id);
    return found == identifiers_.end() ? nullptr : &found->second;
}

QVariantMap dbusMenuProperties(const MenuItem& item) {
    QVariantMap properties;
    if (item.kind == MenuItem::Kind::separator) {
        properties["type"] = QString("separator");
        return properties;
    }
    std::string label = item.kind == MenuItem::Kind::slider ? sliderLabel(item) : item.title;
    // dbusmenu labels treat "_" as the mnemonic marker.
    properties["label"] = QString::fromStdString(label).replace("_", "__");
    if (!item.enabled) properties["enabled"] = false;
    if (item.checkable) {
        properties["toggle-type"] = QString("checkmark");
        properties["toggle-state"] = item.checked ? 1 : 0;
    }
    if (item.hasSubmenu) properties["children-display"] = QString("submenu");
    if (item.kind == MenuItem::Kind::slider) properties[sliderValueProperty] = item.value;
    return properties;
}

QVariantMap requestedProperties(const QVariantMap& properties, const QStringList& names) {
    QVariantMap chosen;
    for (auto it = properties.begin(); it != properties.end(); ++it)
        if (names.isEmpty() ? !it.key().startsWith("x-zelvane-") : names.contains(it.key()))
            chosen.insert(it.key(), it.value());
    return chosen;
}

QStringList windowPropertyNames() {
    return {"type",        "label",        "enabled",          "visible",
            "toggle-type", "toggle-state", "children-display", sliderValueProperty};
}

namespace {

void addChildren(DBusMenuLayout& parent, const Menu& menu, DBusMenuIds& ids) {
    for (const MenuItem& item : menu) {
        DBusMenuLayout child;
        child.id = ids.idOf(item.identifier);
        child.properties = dbusMenuProperties(item);
        addChildren(child, item.submenu, ids);
        parent.children.push_back(std::move(child));
    }
}

} // namespace

DBusMenuLayout dbusMenuLayout(const Menu& menu, DBusMenuIds& ids) {
    DBusMenuLayout root;
    root.properties["children-display"] = QString("submenu");
    addChildren(root, menu, ids);
    return root;
}

Menu menuOfLayout(const DBusMenuLayout& layout) {
    Menu menu;
    for (const DBusMenuLayout& child : layout.children) {
        const QVariantMap& p = child.properties;
        MenuItem item;
        item.identifier = std::to_string(child.id);
        if (p.value("visible", true).toBool() == false) continue;
        if (p.value("type").toString() == "separator") {
            item.kind = MenuItem::Kind::separator;
            menu.push_back(std::move(item));
            continue;
        }
        QString label = p.value("label").toString();
        // "__" is a literal underscore, a single "_" marks the mnemonic.
        QString title;
        for (int i = 0; i < label.size(); ++i) {
            if (label[i] == '_' && i + 1 < label.size() && label[i + 1] == '_') {
                title += '_';
                ++i;
            } else if (label[i] != '_') {
                title += label[i];
            }
        }
        item.title = title.toStdString();
        if (p.contains(sliderValueProperty)) item.title = sliderName(item.title);
        item.enabled = p.value("enabled", true).toBool();
        item.checkable = !p.value("toggle-type").toString().isEmpty();
        item.checked = item.checkable && p.value("toggle-state").toInt() == 1;
        if (p.contains(sliderValueProperty)) {
            item.kind = MenuItem::Kind::slider;
            item.value = p.value(sliderValueProperty).toDouble();
        }
        item.hasSubmenu =
            p.value("children-display").toString() == "submenu" || !child.children.isEmpty();
        item.submenu = menuOfLayout(child);
        menu.push_back(std::move(item));
    }
    return menu;
}

} // namespace zelvane
