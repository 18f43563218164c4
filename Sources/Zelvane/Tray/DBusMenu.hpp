#pragma once

// The wire types of com.canonical.dbusmenu and org.kde.StatusNotifierItem, and the menu model
// turned into dbusmenu layouts and back. Needs QtCore and QtDBus only.
#include "MenuModel.hpp"

#include <QDBusArgument>
#include <QDBusVariant>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <map>
#include <string>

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
using DBusMenuItemPropertiesList = QList<DBusMenuItemProperties>;

// (ias): properties that went back to their defaults.
struct DBusMenuItemRemoved {
    int id = 0;
    QStringList names;
};
using DBusMenuItemRemovedList = QList<DBusMenuItemRemoved>;

// (isvu) of EventGroup.
struct DBusMenuEvent {
    int id = 0;
    QString eventId;
    QDBusVariant data;
    uint timestamp = 0;
};
using DBusMenuEventList = QList<DBusMenuEvent>;

// (iiay): an icon image, ARGB32 in network byte order.
struct IconPixmap {
    int width = 0;
    int height = 0;
    QByteArray bytes;
};
using IconPixmapList = QList<IconPixmap>;

// (sa(iiay)ss) of the StatusNotifierItem's ToolTip.
struct ToolTip {
    QString iconName;
    IconPixmapList pixmaps;
    QString title;
    QString description;
};

// Their D-Bus forms.
QDBusArgument& operator<<(QDBusArgument& argument, const DBusMenuLayout& value);
const QDBusArgument& operator>>(const QDBusArgument& argument, DBusMenuLayout& value);
QDBusArgument& operator<<(QDBusArgument& argument, const DBusMenuItemProperties& value);
const QDBusArgument& operator>>(const QDBusArgument& argument, DBusMenuItemProperties& value);
QDBusArgument& operator<<(QDBusArgument& argument, const DBusMenuItemRemoved& value);
const QDBusArgument& operator>>(const QDBusArgument& argument, DBusMenuItemRemoved& value);
QDBusArgument& operator<<(QDBusArgument& argument, const DBusMenuEvent& value);
const QDBusArgument& operator>>(const QDBusArgument& argument, DBusMenuEvent& value);
QDBusArgument& operator<<(QDBusArgument& argument, const IconPixmap& value);
const QDBusArgument& operator>>(const QDBusArgument& argument, IconPixmap& value);
QDBusArgument& operator<<(QDBusArgument& argument, const ToolTip& value);
const QDBusArgument& operator>>(const QDBusArgument& argument, ToolTip& value);

// Registers every type above with Qt's D-Bus type system (once).
void registerDBusMenuTypes();

// A vendor property carrying a slider's factor (0.3 to 1.0), for the windows.
inline constexpr const char* sliderValueProperty = "x-zelvane-slider-value";
// Panels warn of every property they do not handle (LXQt's "Unhandled property update"), so
// the vendor ones go only to a caller that names them; with no names asked for, a caller gets
// the standard properties only.
QVariantMap requestedProperties(const QVariantMap& properties, const QStringList& names);
// What the windows ask for: the standard properties they show and the vendor ones.
QStringList windowPropertyNames();
// The vendor event a slider window sends with the new factor as its data.
inline constexpr const char* sliderEvent = "x-zelvane-slider-changed";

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
QVariantMap dbusMenuProperties(const MenuItem& item);
// The whole menu as a layout under the root 0.
DBusMenuLayout dbusMenuLayout(const Menu& menu, DBusMenuIds& ids);
// Back to a model (titles unescaped, sliders recognised by their vendor property); actions are
// left for the caller to set from the ids kept in each item's identifier (the decimal id).
Menu menuOfLayout(const DBusMenuLayout& layout);

} // namespace zelvane

Q_DECLARE_METATYPE(zelvane::DBusMenuLayout)
Q_DECLARE_METATYPE(zelvane::DBusMenuItemProperties)
Q_DECLARE_METATYPE(zelvane::DBusMenuItemRemoved)
Q_DECLARE_METATYPE(zelvane::DBusMenuEvent)
Q_DECLARE_METATYPE(zelvane::IconPixmap)
Q_DECLARE_METATYPE(zelvane::ToolTip)
