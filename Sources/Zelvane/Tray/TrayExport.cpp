#include "TrayExport.hpp"

#include "DBusMenu.hpp"
#include "Log.hpp"
#include "TrayIcon.hpp"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QFile>
#include <QObject>
#include <QPointer>
#include <unistd.h>

namespace zelvane {

namespace {

IconPixmapList loadPixmaps(const std::filesystem::path& directory, const std::string& symbol) {
    IconPixmapList pixmaps;
    for (int size : TrayIcon::pixmapSizes) {
        QFile file(QString::fromStdString(
            (directory / TrayIcon::pixmapFolder / (symbol + "-" + std::to_string(size) + ".argb"))
                .string()));
        if (!file.open(QIODevice::ReadOnly)) continue;
        QByteArray bytes = file.readAll();
        if (bytes.size() != size * size * 4) continue;
        pixmaps.push_back({size, size, bytes});
    }
    return pixmaps;
}

// The exported tree by id: each item's properties and its children, for GetLayout and for
// telling a change of properties from a change of layout.
struct Exported {
    DBusMenuLayout root;
    std::map<int, const DBusMenuLayout*> byId;

    void index(const DBusMenuLayout& node) {
        byId[node.id] = &node;
        for (const DBusMenuLayout& child : node.children)
            index(child);
    }
};

DBusMenuLayout trimmed(const DBusMenuLayout& node, int depth, const QStringList& names) {
    DBusMenuLayout copy;
    copy.id = node.id;
    copy.properties = requestedProperties(node.properties, names);
    if (depth != 0)
        for (const DBusMenuLayout& child : node.children)
            copy.children.push_back(trimmed(child, depth < 0 ? -1 : depth - 1, names));
    return copy;
}

bool sameShape(const DBusMenuLayout& a, const DBusMenuLayout& b) {
    if (a.id != b.id || a.children.size() != b.children.size()) return false;
    for (qsizetype i = 0; i < a.children.size(); ++i)
        if (!sameShape(a.children[i], b.children[i])) return false;
    return true;
}

} // namespace

class StatusNotifierItemObject : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierItem")
    Q_PROPERTY(QString Category READ category)
    Q_PROPERTY(QString Id READ id)
    Q_PROPERTY(QString Title READ title)
    Q_PROPERTY(QString Status READ status)
    Q_PROPERTY(int WindowId READ windowId)
    Q_PROPERTY(QString IconThemePath READ iconThemePath)
    Q_PROPERTY(QString IconName READ iconName)
    Q_PROPERTY(QList<zelvane::IconPixmap> IconPixmap READ iconPixmap)
    Q_PROPERTY(QString OverlayIconName READ none)
    Q_PROPERTY(QList<zelvane::IconPixmap> OverlayIconPixmap READ noPixmaps)
    Q_PROPERTY(QString AttentionIconName READ none)
    Q_PROPERTY(QList<zelvane::IconPixmap> AttentionIconPixmap READ noPixmaps)
    Q_PROPERTY(QString AttentionMovieName READ none)
    Q_PROPERTY(zelvane::ToolTip ToolTip READ toolTip)
    Q_PROPERTY(bool ItemIsMenu READ itemIsMenu)
    Q_PROPERTY(QDBusObjectPath Menu READ menu)

  public:
    explicit StatusNotifierItemObject(TrayExport::Parts& parts) : parts_(parts) {}

    QString category() const { return "ApplicationStatus"; }
    QString id() const { return "zelvane"; }
    QString title() const { return "Zelvane"; }
    QString status() const { return "Active"; }
    int windowId() const { return 0; }
    QString iconThemePath() const;
    QString iconName() const;
    IconPixmapList iconPixmap() const;
    QString none() const { return {}; }
    IconPixmapList noPixmaps() const { return {}; }
    zelvane::ToolTip toolTip() const;
    // A left click is Activate (the window); the panel shows the exported menu on a right click.
    bool itemIsMenu() const { return false; }
    QDBusObjectPath menu() const { return QDBusObjectPath(TrayExport::menuPath); }

  public Q_SLOTS:
    void ContextMenu(int x, int y);
    void Activate(int x, int y);
    // Plasma's token for the window the next click opens, so that it may take focus (Wayland).
    void ProvideXdgActivationToken(const QString& token);
    void SecondaryActivate(int, int) {}
    void Scroll(int, const QString&) {}

  Q_SIGNALS:
    void NewTitle();
    void NewIcon();
    void NewAttentionIcon();
    void NewOverlayIcon();
    void NewToolTip();
    void NewStatus(const QString& status);

  private:
    TrayExport::Parts& parts_;
};

class DBusMenuObject : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.canonical.dbusmenu")
    Q_PROPERTY(uint Version READ version)
    Q_PROPERTY(QString TextDirection READ textDirection)
    Q_PROPERTY(QString Status READ status)
    Q_PROPERTY(QStringList IconThemePath READ iconThemePath)

  public:
    explicit DBusMenuObject(TrayExport::Parts& parts) : parts_(parts) {}
    uint version() const { return 3; }
    QString textDirection() const { return "ltr"; }
    QString status() const { return "normal"; }
    QStringList iconThemePath() const { return {}; }

  public Q_SLOTS:
    uint GetLayout(int parentId, int recursionDepth, const QStringList& propertyNames,
                   zelvane::DBusMenuLayout& layout);
    QList<zelvane::DBusMenuItemProperties> GetGroupProperties(const QList<int>& ids,
                                                              const QStringList& propertyNames);
    QDBusVariant GetProperty(int id, const QString& name);
    void Event(int id, const QString& eventId, const QDBusVariant& data, uint timestamp);
    QList<int> EventGroup(const QList<zelvane::DBusMenuEvent>& events);
    bool AboutToShow(int id);
    QList<int> AboutToShowGroup(const QList<int>& ids, QList<int>& idErrors);

  Q_SIGNALS:
    void ItemsPropertiesUpdated(const QList<zelvane::DBusMenuItemProperties>& updatedProps,
                                const QList<zelvane::DBusMenuItemRemoved>& removedProps);
    void LayoutUpdated(uint revision, int parent);
    void ItemActivationRequested(int id, uint timestamp);

  private:
    TrayExport::Parts& parts_;
};

struct TrayExport::Parts {
    QDBusConnection bus{""};
    MenuController* controller = nullptr;
    TrayServices services;
    QString serviceName;
    std::unique_ptr<StatusNotifierItemObject> item;
    std::unique_ptr<DBusMenuObject> menu;
    std::unique_ptr<QDBusServiceWatcher> watcher;
    DBusMenuIds ids;
    std::unique_ptr<Exported> exported;
    uint revision = 1;
    bool menuOpen = false;
    bool registered = false;
    int token = 0;

    // Takes the controller's last build as the exported menu and tells the panel what changed.
    void publish() {
        auto next = std::make_unique<Exported>();
        next->root = dbusMenuLayout(controller->menu(), ids);
        next->index(next->root);
        if (!exported || !sameShape(exported->root, next->root)) {
            exported = std::move(next);
            ++revision;
            Q_EMIT menu->LayoutUpdated(revision, 0);
            refreshSubmenus();
            return;
        }
        DBusMenuItemPropertiesList updated;
        DBusMenuItemRemovedList removed;
        for (auto& [id, node] : next->byId) {
            // What a panel knows of: a slider's new value is in its label.
            const QVariantMap before = requestedProperties(exported->byId.at(id)->properties, {});
            const QVariantMap after = requestedProperties(node->properties, {});
            QVariantMap changed;
            QStringList gone;
            for (auto it = after.begin(); it != after.end(); ++it)
                if (before.value(it.key()) != it.value()) changed[it.key()] = it.value();
            for (auto it = before.begin(); it != before.end(); ++it)
                if (!after.contains(it.key())) gone.push_back(it.key());
            if (!changed.isEmpty()) updated.push_back({id, changed});
            if (!gone.isEmpty()) removed.push_back({id, gone});
        }
        exported = std::move(next);
        if (!updated.isEmpty() || !removed.isEmpty())
            Q_EMIT menu->ItemsPropertiesUpdated(updated, removed);
    }

    // Plasma fills a submenu only as it opens, after placing it at its empty size: at the
    // screen's right edge the filled submenu then runs off the screen. Told that each submenu
    // changed, it fetches them before they open, and places them at their real size.
    void refreshSubmenus() {
        for (const DBusMenuLayout& child : exported->root.children)
            if (child.properties.value("children-display").toString() == "submenu")
                Q_EMIT menu->LayoutUpdated(revision, child.id);
    }

    // A build from the engine's state of now, unless the panel shows the menu: then only its
    // two information lines follow the engine, as in any open menu.
    void changed(MenuChange change) {
        if (change.symbol) Q_EMIT item->NewIcon();
        if (change.symbol || change.lines) Q_EMIT item->NewToolTip();
        if (change.layout || menuOpen)
            publish();
        else
            controller->menuNeedsUpdate(); // comes back here as a layout change
    }

    void registerWithWatcher() {
        QDBusMessage call =
            QDBusMessage::createMethodCall(TrayExport::watcherName, "/StatusNotifierWatcher",
                                           TrayExport::watcherName, "RegisterStatusNotifierItem");
        call << serviceName;
        auto* pending = new QDBusPendingCallWatcher(bus.asyncCall(call), watcher.get());
        QObject::connect(pending, &QDBusPendingCallWatcher::finished, watcher.get(),
                         [this](QDBusPendingCallWatcher* finished) {
                             finished->deleteLater();
                             registered = !finished->isError();
                             if (!registered)
                                 Log::say("no panel shows tray icons here (no "
                                          "StatusNotifierWatcher); start Zelvane again to open "
                                          "its window");
                         });
    }

    void watcherGone() {
        registered = false;
        Log::say("the panel's tray went away; start Zelvane again to open its window");
    }

    const MenuItem* itemOf(int id) const {
        const std::string* identifier = ids.identifierOf(id);
        return identifier ? findItem(controller->menu(), *identifier) : nullptr;
    }
};

QString StatusNotifierItemObject::iconThemePath() const {
    return QString::fromStdString((parts_.services.iconDirectory / TrayIcon::themeFolder).string());
}

QString StatusNotifierItemObject::iconName() const {
    return QString::fromStdString(TrayIcon::name(parts_.controller->lastSymbol()));
}

IconPixmapList StatusNotifierItemObject::iconPixmap() const {
    return loadPixmaps(parts_.services.iconDirectory, parts_.controller->lastSymbol());
}

ToolTip StatusNotifierItemObject::toolTip() const {
    return {iconName(), {}, "Zelvane", QString::fromStdString(parts_.controller->statusText())};
}

void StatusNotifierItemObject::ContextMenu(int x, int y) {
    if (parts_.services.openContextMenu) parts_.services.openContextMenu(x, y);
}

void StatusNotifierItemObject::Activate(int x, int y) {
    if (parts_.services.openWindow) parts_.services.openWindow(std::make_pair(x, y));
}

void StatusNotifierItemObject::ProvideXdgActivationToken(const QString& token) {
    if (parts_.services.provideActivationToken)
        parts_.services.provideActivationToken(token.toStdString());
}

uint DBusMenuObject::GetLayout(int parentId, int recursionDepth, const QStringList& propertyNames,
                               DBusMenuLayout& layout) {
    auto found = parts_.exported->byId.find(parentId);
    if (found == parts_.exported->byId.end()) {
        // An id of a build that is gone: the panel asks again after LayoutUpdated.
        layout = DBusMenuLayout{parentId, {}, {}};
        return parts_.revision;
    }
    layout = trimmed(*found->second, recursionDepth, propertyNames);
    return parts_.revision;
}

DBusMenuItemPropertiesList DBusMenuObject::GetGroupProperties(const QList<int>& ids,
                                                              const QStringList& propertyNames) {
    DBusMenuItemPropertiesList result;
    for (int id : ids) {
        auto found = parts_.exported->byId.find(id);
        if (found == parts_.exported->byId.end()) continue;
        result.push_back({id, trimmed(*found->second, 0, propertyNames).properties});
    }
    return result;
}

QDBusVariant DBusMenuObject::GetProperty(int id, const QString& name) {
    auto found = parts_.exported->byId.find(id);
    if (found == parts_.exported->byId.end()) return QDBusVariant(QVariant(QString()));
    return QDBusVariant(found->second->properties.value(name, QString()));
}

void DBusMenuObject::Event(int id, const QString& eventId, const QDBusVariant& data, uint) {
    if (id == 0 && eventId == "opened") parts_.menuOpen = true;
    if (id == 0 && eventId == "closed") {
        parts_.menuOpen = false;
        parts_.controller->menuNeedsUpdate(); // whatever waited for the next opening
    }
    const MenuItem* item = parts_.itemOf(id);
    if (!item) return;
    if (item->kind == MenuItem::Kind::slider) {
        if (eventId == "clicked" && parts_.services.openSlider) parts_.services.openSlider(id);
        if (eventId == sliderEvent && item->onValueChange) {
            bool number = false;
            double value = data.variant().toDouble(&number);
            if (auto factor = number ? sliderFactor(value) : std::nullopt)
                item->onValueChange(*factor);
            parts_.controller->menuNeedsUpdate();
        }
        return;
    }
    if (eventId != "clicked" || !item->action || !item->enabled) return;
    MenuItem chosen = *item; // the action may rebuild the menu
    chosen.action(chosen);
    // The panel closes its menu after a click; the next look shows the new state.
    if (!parts_.menuOpen) parts_.controller->menuNeedsUpdate();
}

QList<int> DBusMenuObject::EventGroup(const DBusMenuEventList& events) {
    QList<int> errors;
    for (const DBusMenuEvent& event : events) {
        if (!parts_.exported->byId.count(event.id))
            errors.push_back(event.id);
        else
            Event(event.id, event.eventId, event.data, event.timestamp);
    }
    return errors;
}

bool DBusMenuObject::AboutToShow(int id) {
    if (id != 0) return false;
    uint before = parts_.revision;
    parts_.controller->menuNeedsUpdate();
    if (parts_.revision != before) return true; // the submenus were refreshed with the layout
    parts_.refreshSubmenus(); // a panel that started after the last change has them empty
    return false;
}

QList<int> DBusMenuObject::AboutToShowGroup(const QList<int>& ids, QList<int>& idErrors) {
    QList<int> updates;
    for (int id : ids) {
        if (!parts_.exported->byId.count(id))
            idErrors.push_back(id);
        else if (AboutToShow(id))
            updates.push_back(id);
    }
    return updates;
}

TrayExport::TrayExport(QDBusConnection bus, MenuController& controller, TrayServices services)
    : parts_(std::make_unique<Parts>()) {
    registerDBusMenuTypes();
    Parts& p = *parts_;
    p.bus = bus;
    p.controller = &controller;
    p.services = std::move(services);
    p.serviceName = QString("org.kde.StatusNotifierItem-%1-1").arg(::getpid());
    p.item = std::make_unique<StatusNotifierItemObject>(p);
    p.menu = std::make_unique<DBusMenuObject>(p);
    // Complete before any panel asks: no AboutToShow needed.
    p.token = controller.observe([&p](MenuChange change) { p.changed(change); });
    controller.menuNeedsUpdate();
    if (!p.exported) p.publish();

    auto exports = QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals |
                   QDBusConnection::ExportAllProperties;
    p.bus.registerObject(itemPath, p.item.get(), exports);
    p.bus.registerObject(menuPath, p.menu.get(), exports);
    p.bus.registerService(p.serviceName);

    p.watcher = std::make_unique<QDBusServiceWatcher>(
        watcherName, p.bus,
        QDBusServiceWatcher::WatchForRegistration | QDBusServiceWatcher::WatchForUnregistration);
    QObject::connect(p.watcher.get(), &QDBusServiceWatcher::serviceRegistered, p.watcher.get(),
                     [&p] { p.registerWithWatcher(); });
    QObject::connect(p.watcher.get(), &QDBusServiceWatcher::serviceUnregistered, p.watcher.get(),
                     [&p] { p.watcherGone(); });
    p.registerWithWatcher();
}

TrayExport::~TrayExport() {
    Parts& p = *parts_;
    p.controller->stopObserving(p.token);
    p.watcher.reset(); // no reply or watcher signal reaches the parts from here on
    // Giving the names back is how a watcher learns that the item has gone.
    p.bus.unregisterService(p.serviceName);
    p.bus.unregisterObject(itemPath);
    p.bus.unregisterObject(menuPath);
}

QString TrayExport::serviceName() const {
    return parts_->serviceName;
}

bool TrayExport::registered() const {
    return parts_->registered;
}

} // namespace zelvane

#include "TrayExport.moc"
