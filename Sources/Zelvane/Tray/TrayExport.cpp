#include "TrayExport.hpp"

#include "DBusMenu.hpp"
#include "Files.hpp"
#include "Log.hpp"
#include "TrayIcon.hpp"

#include <tuple>
#include <unistd.h>

namespace zelvane {

namespace {

constexpr const char* itemInterface = "org.kde.StatusNotifierItem";
constexpr const char* menuInterface = "com.canonical.dbusmenu";

using Pixmaps = std::vector<DBus::IconPixmap>;
// (sa(iiay)ss) of the item's ToolTip: icon name, pixmaps, title, text.
using ToolTip = std::tuple<std::string, Pixmaps, std::string, std::string>;
// (ia{sv}) of GetGroupProperties and ItemsPropertiesUpdated; (ias) of properties gone back to
// their defaults; (isvu) of EventGroup.
using ItemProperties = std::tuple<std::int32_t, DBus::Dict>;
using ItemRemoved = std::tuple<std::int32_t, std::vector<std::string>>;
using MenuEvent = std::tuple<std::int32_t, std::string, DBus::Variant, std::uint32_t>;

Pixmaps loadPixmaps(const std::filesystem::path& directory, const std::string& symbol) {
    Pixmaps pixmaps;
    for (int size : TrayIcon::pixmapSizes) {
        auto bytes = readFile(directory / TrayIcon::pixmapFolder /
                              (symbol + "-" + std::to_string(size) + ".argb"));
        if (!bytes || bytes->size() != std::size_t(size * size * 4)) continue;
        pixmaps.push_back({size, size, std::vector<std::uint8_t>(bytes->begin(), bytes->end())});
    }
    return pixmaps;
}

// The exported tree by id: each item's properties and its children, for GetLayout and for
// telling a change of properties from a change of layout.
struct Exported {
    DBus::MenuLayout root;
    std::map<int, const DBus::MenuLayout*> byId;

    void index(const DBus::MenuLayout& node) {
        byId[node.id] = &node;
        for (const DBus::MenuLayout& child : node.children)
            index(child);
    }
};

DBus::MenuLayout trimmed(const DBus::MenuLayout& node, int depth,
                         const std::vector<std::string>& names) {
    DBus::MenuLayout copy;
    copy.id = node.id;
    copy.properties = requestedProperties(node.properties, names);
    if (depth != 0)
        for (const DBus::MenuLayout& child : node.children)
            copy.children.push_back(trimmed(child, depth < 0 ? -1 : depth - 1, names));
    return copy;
}

bool sameShape(const DBus::MenuLayout& a, const DBus::MenuLayout& b) {
    if (a.id != b.id || a.children.size() != b.children.size()) return false;
    for (std::size_t i = 0; i < a.children.size(); ++i)
        if (!sameShape(a.children[i], b.children[i])) return false;
    return true;
}

// A method whose arguments sd-bus has checked against its signature already.
template <class... Arguments, class Answer> DBus::Interface::Method taking(Answer answer) {
    return [answer](DBus::Message& call, DBus::Message& reply) -> std::optional<DBus::Error> {
        std::tuple<Arguments...> arguments;
        if (!std::apply([&call](Arguments&... each) { return call.read(each...); }, arguments))
            return DBus::Error{"org.freedesktop.DBus.Error.InvalidArgs", "unreadable arguments"};
        std::apply([&](Arguments&... each) { answer(reply, each...); }, arguments);
        return std::nullopt;
    };
}

} // namespace

struct TrayExport::Parts {
    DBus::Connection* bus = nullptr;
    MenuController* controller = nullptr;
    TrayServices services;
    std::string serviceName;
    DBusMenuIds ids;
    std::unique_ptr<Exported> exported;
    std::uint32_t revision = 1;
    bool menuOpen = false;
    bool registered = false;
    bool watcherSeen = false;
    int token = 0;
    Handle item, menu, name, watcher, registration;

    void emitItem(const char* signal) { bus->emit(itemPath, itemInterface, signal); }

    // Takes the controller's last build as the exported menu and tells the panel what changed.
    void publish() {
        auto next = std::make_unique<Exported>();
        next->root = dbusMenuLayout(controller->menu(), ids);
        next->index(next->root);
        if (!exported || !sameShape(exported->root, next->root)) {
            exported = std::move(next);
            ++revision;
            bus->emit(menuPath, menuInterface, "LayoutUpdated", revision, std::int32_t(0));
            refreshSubmenus();
            return;
        }
        std::vector<ItemProperties> updated;
        std::vector<ItemRemoved> removed;
        for (auto& [id, node] : next->byId) {
            // What a panel knows of: a slider's new value is in its label.
            const DBus::Dict before = requestedProperties(exported->byId.at(id)->properties, {});
            const DBus::Dict after = requestedProperties(node->properties, {});
            DBus::Dict changed;
            std::vector<std::string> gone;
            for (const auto& [key, value] : after)
                if (auto was = before.find(key); was == before.end() || was->second != value)
                    changed[key] = value;
            for (const auto& [key, value] : before)
                if (!after.count(key)) gone.push_back(key);
            if (!changed.empty()) updated.emplace_back(id, changed);
            if (!gone.empty()) removed.emplace_back(id, gone);
        }
        exported = std::move(next);
        if (!updated.empty() || !removed.empty())
            bus->emit(menuPath, menuInterface, "ItemsPropertiesUpdated", updated, removed);
    }

    // Plasma fills a submenu only as it opens, after placing it at its empty size: at the
    // screen's right edge the filled submenu then runs off the screen. Told that each submenu
    // changed, it fetches them before they open, and places them at their real size.
    void refreshSubmenus() {
        for (const DBus::MenuLayout& child : exported->root.children) {
            auto display = child.properties.find("children-display");
            if (display != child.properties.end() &&
                display->second == DBus::Variant(std::string("submenu")))
                bus->emit(menuPath, menuInterface, "LayoutUpdated", revision,
                          std::int32_t(child.id));
        }
    }

    // A build from the engine's state of now, unless the panel shows the menu: then only its
    // two information lines follow the engine, as in any open menu.
    void changed(MenuChange change) {
        if (change.symbol) emitItem("NewIcon");
        if (change.symbol || change.lines) emitItem("NewToolTip");
        if (change.layout || menuOpen)
            publish();
        else
            controller->menuNeedsUpdate(); // comes back here as a layout change
    }

    // The watcher's owner as it changes: each new one is told of the item.
    void watcherOwner(const std::string& owner) {
        if (!owner.empty()) {
            watcherSeen = true;
            return registerWithWatcher();
        }
        registration.reset();
        registered = false;
        if (watcherSeen)
            Log::say("the panel's tray went away; start Zelvane again to open its window");
        else
            noWatcher();
    }

    void registerWithWatcher() {
        registration = bus->call(bus->method(watcherName, "/StatusNotifierWatcher", watcherName,
                                             "RegisterStatusNotifierItem")
                                     .append(serviceName),
                                 [this](DBus::Message& reply) {
                                     registered = !reply.error();
                                     if (!registered) noWatcher();
                                 });
    }

    static void noWatcher() {
        Log::say("no panel shows tray icons here (no StatusNotifierWatcher); start Zelvane "
                 "again to open its window");
    }

    const MenuItem* itemOf(int id) const {
        const std::string* identifier = ids.identifierOf(id);
        return identifier ? findItem(controller->menu(), *identifier) : nullptr;
    }

    std::string iconName() const { return TrayIcon::name(controller->lastSymbol()); }

    DBus::Interface itemObject() {
        auto text = [](const char* value) { return [value] { return std::string(value); }; };
        auto none = [] { return std::string(); };
        auto noPixmaps = [] { return Pixmaps(); };
        DBus::Interface item(itemInterface);
        item.property<std::string>("Category", text("ApplicationStatus"))
            .property<std::string>("Id", text("zelvane"))
            .property<std::string>("Title", text("Zelvane"))
            .property<std::string>("Status", text("Active"))
            .property<std::int32_t>("WindowId", [] { return 0; })
            .property<std::string>(
                "IconThemePath",
                [this] { return (services.iconDirectory / TrayIcon::themeFolder).string(); })
            .property<std::string>("IconName", [this] { return iconName(); })
            .property<Pixmaps>(
                "IconPixmap",
                [this] { return loadPixmaps(services.iconDirectory, controller->lastSymbol()); })
            .property<std::string>("OverlayIconName", none)
            .property<Pixmaps>("OverlayIconPixmap", noPixmaps)
            .property<std::string>("AttentionIconName", none)
            .property<Pixmaps>("AttentionIconPixmap", noPixmaps)
            .property<std::string>("AttentionMovieName", none)
            .property<ToolTip>(
                "ToolTip",
                [this] {
                    return ToolTip{iconName(), {}, "Zelvane", controller->statusText()};
                })
            // A left click is Activate (the window); the panel shows the exported menu on a
            // right click.
            .property<bool>("ItemIsMenu", [] { return false; })
            .property<DBus::ObjectPath>("Menu", [] { return DBus::ObjectPath{menuPath}; });
        item.method("ContextMenu", "ii", "",
                    taking<std::int32_t, std::int32_t>([this](DBus::Message&, int x, int y) {
                        if (services.openContextMenu) services.openContextMenu(x, y);
                    }))
            .method("Activate", "ii", "",
                    taking<std::int32_t, std::int32_t>([this](DBus::Message&, int x, int y) {
                        if (services.openWindow) services.openWindow(std::make_pair(x, y));
                    }))
            // Plasma's token for the window the next click opens, so that it may take focus
            // (Wayland).
            .method("ProvideXdgActivationToken", "s", "",
                    taking<std::string>([this](DBus::Message&, const std::string& token) {
                        if (services.provideActivationToken) services.provideActivationToken(token);
                    }))
            .method("SecondaryActivate", "ii", "",
                    taking<std::int32_t, std::int32_t>([](DBus::Message&, int, int) {}))
            .method(
                "Scroll", "is", "",
                taking<std::int32_t, std::string>([](DBus::Message&, int, const std::string&) {}));
        for (const char* signal :
             {"NewTitle", "NewIcon", "NewAttentionIcon", "NewOverlayIcon", "NewToolTip"})
            item.signal(signal, "");
        item.signal("NewStatus", "s");
        return item;
    }

    DBus::Interface menuObject() {
        DBus::Interface menu(menuInterface);
        menu.property<std::uint32_t>("Version", [] { return 3u; })
            .property<std::string>("TextDirection", [] { return std::string("ltr"); })
            .property<std::string>("Status", [] { return std::string("normal"); })
            .property<std::vector<std::string>>("IconThemePath",
                                                [] { return std::vector<std::string>(); });
        menu.method("GetLayout", "iias", "u(ia{sv}av)",
                    taking<std::int32_t, std::int32_t, std::vector<std::string>>(
                        [this](DBus::Message& reply, int parent, int depth,
                               const std::vector<std::string>& names) {
                            reply.append(revision, layout(parent, depth, names));
                        }))
            .method("GetGroupProperties", "aias", "a(ia{sv})",
                    taking<std::vector<std::int32_t>, std::vector<std::string>>(
                        [this](DBus::Message& reply, const std::vector<std::int32_t>& wanted,
                               const std::vector<std::string>& names) {
                            std::vector<ItemProperties> result;
                            for (int id : wanted)
                                if (auto found = exported->byId.find(id);
                                    found != exported->byId.end())
                                    result.emplace_back(
                                        id, trimmed(*found->second, 0, names).properties);
                            reply.append(result);
                        }))
            .method("GetProperty", "is", "v",
                    taking<std::int32_t, std::string>(
                        [this](DBus::Message& reply, int id, const std::string& name) {
                            DBus::Variant value = std::string();
                            if (auto found = exported->byId.find(id); found != exported->byId.end())
                                if (auto held = found->second->properties.find(name);
                                    held != found->second->properties.end())
                                    value = held->second;
                            reply.append(value);
                        }))
            .method("Event", "isvu", "",
                    taking<std::int32_t, std::string, DBus::Variant, std::uint32_t>(
                        [this](DBus::Message&, int id, const std::string& event,
                               const DBus::Variant& data,
                               std::uint32_t) { this->event(id, event, data); }))
            .method("EventGroup", "a(isvu)", "ai",
                    taking<std::vector<MenuEvent>>(
                        [this](DBus::Message& reply, const std::vector<MenuEvent>& events) {
                            std::vector<std::int32_t> errors;
                            for (const auto& [id, event, data, timestamp] : events) {
                                if (!exported->byId.count(id))
                                    errors.push_back(id);
                                else
                                    this->event(id, event, data);
                            }
                            reply.append(errors);
                        }))
            .method("AboutToShow", "i", "b",
                    taking<std::int32_t>(
                        [this](DBus::Message& reply, int id) { reply.append(aboutToShow(id)); }))
            .method("AboutToShowGroup", "ai", "aiai",
                    taking<std::vector<std::int32_t>>(
                        [this](DBus::Message& reply, const std::vector<std::int32_t>& wanted) {
                            std::vector<std::int32_t> updates, errors;
                            for (int id : wanted) {
                                if (!exported->byId.count(id))
                                    errors.push_back(id);
                                else if (aboutToShow(id))
                                    updates.push_back(id);
                            }
                            reply.append(updates, errors);
                        }))
            .signal("ItemsPropertiesUpdated", "a(ia{sv})a(ias)")
            .signal("LayoutUpdated", "ui")
            .signal("ItemActivationRequested", "iu");
        return menu;
    }

    DBus::MenuLayout layout(int parent, int depth, const std::vector<std::string>& names) const {
        auto found = exported->byId.find(parent);
        // An id of a build that is gone: the panel asks again after LayoutUpdated.
        if (found == exported->byId.end()) return DBus::MenuLayout{parent, {}, {}};
        return trimmed(*found->second, depth, names);
    }

    void event(int id, const std::string& event, const DBus::Variant& data) {
        if (id == 0 && event == "opened") menuOpen = true;
        if (id == 0 && event == "closed") {
            menuOpen = false;
            controller->menuNeedsUpdate(); // whatever waited for the next opening
        }
        const MenuItem* item = itemOf(id);
        if (!item) return;
        if (item->kind == MenuItem::Kind::slider) {
            if (event == "clicked" && services.openSlider) services.openSlider(id);
            if (event == sliderEvent && item->onValueChange) {
                std::optional<double> value = DBus::number(data);
                if (auto factor = value ? sliderFactor(*value) : std::nullopt)
                    item->onValueChange(*factor);
                controller->menuNeedsUpdate();
            }
            return;
        }
        if (event != "clicked" || !item->action || !item->enabled) return;
        MenuItem chosen = *item; // the action may rebuild the menu
        chosen.action(chosen);
        // The panel closes its menu after a click; the next look shows the new state.
        if (!menuOpen) controller->menuNeedsUpdate();
    }

    bool aboutToShow(int id) {
        if (id != 0) return false;
        std::uint32_t before = revision;
        controller->menuNeedsUpdate();
        if (revision != before) return true; // the submenus were refreshed with the layout
        refreshSubmenus(); // a panel that started after the last change has them empty
        return false;
    }
};

TrayExport::TrayExport(DBus::Connection& bus, MenuController& controller, TrayServices services)
    : parts_(std::make_unique<Parts>()) {
    Parts& p = *parts_;
    p.bus = &bus;
    p.controller = &controller;
    p.services = std::move(services);
    p.serviceName = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
    // Complete before any panel asks: no AboutToShow needed.
    p.token = controller.observe([&p](MenuChange change) { p.changed(change); });
    controller.menuNeedsUpdate();
    if (!p.exported) p.publish();

    p.item = bus.exportObject(itemPath, p.itemObject());
    p.menu = bus.exportObject(menuPath, p.menuObject());
    p.name = bus.own(p.serviceName);
    // Told of the watcher as it is now, then of each change: a panel that starts later, or
    // restarts, learns of the item too.
    p.watcher =
        bus.watchOwner(watcherName, [&p](const std::string& owner) { p.watcherOwner(owner); });
}

TrayExport::~TrayExport() {
    Parts& p = *parts_;
    p.controller->stopObserving(p.token);
    // No reply or watcher signal reaches the parts from here on.
    p.watcher.reset();
    p.registration.reset();
    // Giving the name back is how a watcher learns that the item has gone.
    p.name.reset();
    p.item.reset();
    p.menu.reset();
}

const std::string& TrayExport::serviceName() const {
    return parts_->serviceName;
}

bool TrayExport::registered() const {
    return parts_->registered;
}

} // namespace zelvane
