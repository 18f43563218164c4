/*
 * Carries menu layouts across D-Bus and turns a received one into a menu model. The stream
 * operators write and read both structures field by field in the same order, and QtDBus can use
 * them for its calls only once registerDBusMenuTypes has run. A layout read this way then goes to
 * menuOfLayout, which walks it recursively.
 */
#include "QtDBusMenu.hpp"

#include <QDBusMetaType>
#include <QDBusVariant>

namespace zelvane {

QDBusArgument& operator<<(QDBusArgument& argument, const DBusMenuLayout& layout) {
    argument.beginStructure();
    argument << layout.id << layout.properties;
    // A D-Bus signature cannot contain itself, so the children travel as an array of variants,
    // each holding a whole layout. Writing one re-enters this operator until a layout has no
    // children.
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
        // A child fresh off the bus is still an unread QDBusArgument, and casting it re-enters
        // this operator one level deeper. A value of neither kind is dropped.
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

void registerDBusMenuTypes() {
    static bool registered = [] {
        qDBusRegisterMetaType<DBusMenuLayout>();
        qDBusRegisterMetaType<DBusMenuItemProperties>();
        qDBusRegisterMetaType<QList<DBusMenuItemProperties>>();
        return true;
    }();
    (void)registered;
}

QStringList windowMenuPropertyNames() {
    QStringList names;
    for (const std::string& name : windowPropertyNames())
        names.push_back(QString::fromStdString(name));
    return names;
}

Menu menuOfLayout(const DBusMenuLayout& layout) {
    Menu menu;
    for (const DBusMenuLayout& child : layout.children) {
        const QVariantMap& p = child.properties;
        MenuItem item;
        item.identifier = std::to_string(child.id);
        // A missing property means visible. A hidden item is left out with everything below it, so
        // positions in the model can differ from those in the layout.
        if (p.value("visible", true).toBool() == false) continue;
        if (p.value("type").toString() == "separator") {
            item.kind = MenuItem::Kind::separator;
            menu.push_back(std::move(item));
            continue;
        }
        QString label = p.value("label").toString();
        // "__" is a literal underscore, a single "_" marks the mnemonic.
        QString title;
        // For example "a__b_c" becomes "a_bc": the pair adds one underscore and skips its second
        // half, the lone one adds nothing.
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
        // A missing toggle-state reads as 0, and a state other than 1 counts as unchecked.
        item.checked = item.checkable && p.value("toggle-state").toInt() == 1;
        if (p.contains(sliderValueProperty)) {
            item.kind = MenuItem::Kind::slider;
            item.value = p.value(sliderValueProperty).toDouble();
        }
        // An item announced as a submenu counts as one even while it has no children.
        item.hasSubmenu =
            p.value("children-display").toString() == "submenu" || !child.children.isEmpty();
        item.submenu = menuOfLayout(child);
        menu.push_back(std::move(item));
    }
    return menu;
}

} // namespace zelvane
