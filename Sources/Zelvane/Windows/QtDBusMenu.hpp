#pragma once

// The running copy's com.canonical.dbusmenu as the windows read it, with QtDBus: its layouts
// and property updates, and the menu model made back from a layout.
#include "DBusMenuNames.hpp"
#include "MenuModel.hpp"

#include <QDBusArgument>
#include <QList>
#include <QMetaType>
#include <QStringList>
#include <QVariantMap>

namespace zelvane {

// (ia{sv}av): an item, its properties and its children (each a variant holding a layout).
struct DBusMenuLayout {
    int id = 0;
    QVariantMap properties;
    QList<DBusMenuLayout> children;
};

// (ia{sv}) of GetGroupProperties and ItemsPropertiesUpdated.
struct DBusMenuItemProperties {
    int id = 0;
    QVariantMap properties;
};

// Their D-Bus forms.
QDBusArgument& operator<<(QDBusArgument& argument, const DBusMenuLayout& value);
const QDBusArgument& operator>>(const QDBusArgument& argument, DBusMenuLayout& value);
QDBusArgument& operator<<(QDBusArgument& argument, const DBusMenuItemProperties& value);
const QDBusArgument& operator>>(const QDBusArgument& argument, DBusMenuItemProperties& value);

// Registers the types above with Qt's D-Bus type system (once).
void registerDBusMenuTypes();

// The properties the windows ask for (windowPropertyNames) as GetLayout takes them.
QStringList windowMenuPropertyNames();

// Back to a model (titles unescaped, sliders recognised by their vendor property); actions are
// left for the caller to set from the ids kept in each item's identifier (the decimal id).
Menu menuOfLayout(const DBusMenuLayout& layout);

} // namespace zelvane

Q_DECLARE_METATYPE(zelvane::DBusMenuLayout)
Q_DECLARE_METATYPE(zelvane::DBusMenuItemProperties)
