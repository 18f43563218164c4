#!/usr/bin/env python3
"""A stand-in StatusNotifierWatcher and a panel (the host) on a private bus, with the desktop
portal's appearance setting that the program's windows follow and a file manager.

The panel reads each registered item's exported menu as a panel does and clicks its items.
The test drives it through org.zelvane.Test at /control on the name org.zelvane.TrayTest.
Started with --watcher it owns org.kde.StatusNotifierWatcher at once; else on StartWatcher."""

import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

from portal import Portal

DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
items = []      # registered item services
heard = []      # signals from the items: "LayoutUpdated" (of the root), "LayoutUpdated ID" (of a
                # submenu), "ItemsPropertiesUpdated ID:key=value"
WATCHER = "org.kde.StatusNotifierWatcher"


def owner_changed(name, old, new):
    if not new and name in items:
        items.remove(name)
        heard.append("gone " + name)


bus.add_signal_receiver(owner_changed, "NameOwnerChanged", "org.freedesktop.DBus")


def on_signal(*args, **keywords):
    member = keywords["member"]
    if member == "ItemsPropertiesUpdated":
        for (id, properties) in args[0]:
            for key in sorted(properties):
                heard.append("%s %d:%s=%s" % (member, id, key, properties[key]))
    elif member == "LayoutUpdated" and args[1] != 0:
        heard.append("%s %d" % (member, args[1]))
    else:
        heard.append(member)


for interface in ("com.canonical.dbusmenu", "org.kde.StatusNotifierItem"):
    bus.add_signal_receiver(on_signal, dbus_interface=interface, member_keyword="member")


class Watcher(dbus.service.Object):
    @dbus.service.method(WATCHER, in_signature="s", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        name = service if service.startswith(":") or "." in service else sender
        if name not in items:
            items.append(str(name))
        self.StatusNotifierItemRegistered(name)

    @dbus.service.method(WATCHER, in_signature="s")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass

    @dbus.service.method("org.freedesktop.DBus.Properties", in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return {"RegisteredStatusNotifierItems": dbus.Array(items, signature="s"),
                "IsStatusNotifierHostRegistered": True, "ProtocolVersion": 0}[name]


class FileManager(dbus.service.Object):
    shown = []  # the items asked for, each a list of URIs

    @dbus.service.method("org.freedesktop.FileManager1", in_signature="ass")
    def ShowItems(self, uris, startup_id):
        FileManager.shown.append([str(uri) for uri in uris])


portal = Portal(bus, 0)
FileManager(bus, "/org/freedesktop/FileManager1")
file_manager_name = dbus.service.BusName("org.freedesktop.FileManager1", bus)
portal_name = dbus.service.BusName("org.freedesktop.portal.Desktop", bus)
watcher = None
watcher_name = None


def start_watcher():
    global watcher, watcher_name
    if watcher_name is None:
        watcher = watcher or Watcher(bus, "/StatusNotifierWatcher")
        watcher_name = dbus.service.BusName(WATCHER, bus)


def menu_of(service):
    item = bus.get_object(service, "/StatusNotifierItem")
    path = item.Get("org.kde.StatusNotifierItem", "Menu", dbus_interface="org.freedesktop.DBus.Properties")
    return dbus.Interface(bus.get_object(service, path), "com.canonical.dbusmenu")


def label(properties):
    text = str(properties.get("label", ""))
    return text.replace("__", "\0").replace("_", "").replace("\0", "_")


def render(node, indent, lines):
    """The layout as a panel shows it, in the form of the program's menu dump."""
    for child in node[2]:
        id, properties, _ = child
        if properties.get("visible", True) is False:
            continue
        if properties.get("type") == "separator":
            lines.append(indent + "-----")
            continue
        mark = "[x] " if properties.get("toggle-state", 0) == 1 else ""
        grey = "" if properties.get("enabled", True) else "  (grey)"
        lines.append(indent + mark + label(properties) + grey)
        render(child, indent + "    ", lines)


def find(node, text):
    for child in node[2]:
        if label(child[1]) == text:
            return child
        found = find(child, text)
        if found:
            return found
    return None


class Control(dbus.service.Object):
    @dbus.service.method("org.zelvane.Test")
    def StartWatcher(self):
        start_watcher()

    @dbus.service.method("org.zelvane.Test")
    def StopWatcher(self):
        global watcher_name
        if watcher_name is not None:
            bus.release_name(WATCHER)
            watcher_name = None
            del items[:]

    @dbus.service.method("org.zelvane.Test", out_signature="as")
    def Items(self):
        return items

    @dbus.service.method("org.zelvane.Test", out_signature="as")
    def Heard(self):
        return heard

    @dbus.service.method("org.zelvane.Test", in_signature="s", out_signature="s")
    def Layout(self, service):
        revision, root = menu_of(service).GetLayout(0, -1, dbus.Array([], signature="s"))
        lines = []
        render(root, "", lines)
        return "".join(line + "\n" for line in lines)

    @dbus.service.method("org.zelvane.Test", in_signature="s", out_signature="as")
    def PropertyNames(self, service):
        """Every property name of the layout a panel gets when it asks for all of them."""
        revision, root = menu_of(service).GetLayout(0, -1, dbus.Array([], signature="s"))
        names = set()

        def walk(node):
            for child in node[2]:
                names.update(str(key) for key in child[1])
                walk(child)
        walk(root)
        return sorted(names)

    @dbus.service.method("org.zelvane.Test", in_signature="s", out_signature="s")
    def Ids(self, service):
        """Each item's id and title, one "ID TITLE" line per item, depth first."""
        revision, root = menu_of(service).GetLayout(0, -1, dbus.Array([], signature="s"))
        lines = []

        def walk(node):
            for child in node[2]:
                lines.append("%d %s" % (child[0], label(child[1]) or child[1].get("type", "")))
                walk(child)
        walk(root)
        return "".join(line + "\n" for line in lines)

    @dbus.service.method("org.zelvane.Test", in_signature="s", out_signature="b")
    def Open(self, service):
        """What a panel does as it opens the menu: AboutToShow, then "opened"."""
        menu = menu_of(service)
        update = menu.AboutToShow(0)
        menu.Event(0, "opened", dbus.Int32(0, variant_level=1), dbus.UInt32(0))
        return update

    @dbus.service.method("org.zelvane.Test", in_signature="s")
    def Close(self, service):
        menu_of(service).Event(0, "closed", dbus.Int32(0, variant_level=1), dbus.UInt32(0))

    @dbus.service.method("org.zelvane.Test", in_signature="ss", out_signature="b")
    def Click(self, service, text):
        menu = menu_of(service)
        revision, root = menu.GetLayout(0, -1, dbus.Array([], signature="s"))
        found = find(root, text)
        if not found:
            return False
        menu.Event(found[0], "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0))
        return True

    @dbus.service.method("org.zelvane.Test", in_signature="ssd", out_signature="b")
    def Slide(self, service, text, value):
        menu = menu_of(service)
        revision, root = menu.GetLayout(0, -1, dbus.Array([], signature="s"))
        found = find(root, text)
        if not found:
            return False
        menu.Event(found[0], "x-zelvane-slider-changed", dbus.Double(value, variant_level=1), dbus.UInt32(0))
        return True

    @dbus.service.method("org.zelvane.Test", in_signature="ss", out_signature="v")
    def ItemProperty(self, service, name):
        item = bus.get_object(service, "/StatusNotifierItem")
        return item.Get("org.kde.StatusNotifierItem", name, dbus_interface="org.freedesktop.DBus.Properties")

    @dbus.service.method("org.zelvane.Test", in_signature="sii")
    def Activate(self, service, x, y):
        item = bus.get_object(service, "/StatusNotifierItem")
        item.Activate(x, y, dbus_interface="org.kde.StatusNotifierItem")

    @dbus.service.method("org.zelvane.Test", out_signature="as")
    def ShownItems(self):
        return [" ".join(uris) for uris in FileManager.shown]

    @dbus.service.method("org.zelvane.Test", in_signature="u")
    def SetColorScheme(self, scheme):
        portal.change(scheme)

    @dbus.service.method("org.zelvane.Test", in_signature="sii")
    def ContextMenu(self, service, x, y):
        item = bus.get_object(service, "/StatusNotifierItem")
        item.ContextMenu(x, y, dbus_interface="org.kde.StatusNotifierItem")

    @dbus.service.method("org.zelvane.Test", in_signature="ss")
    def ProvideXdgActivationToken(self, service, token):
        """What Plasma does before it activates an item."""
        item = bus.get_object(service, "/StatusNotifierItem")
        item.ProvideXdgActivationToken(token, dbus_interface="org.kde.StatusNotifierItem")


Control(bus, "/control")
if "--watcher" in sys.argv:
    start_watcher()
control_name = dbus.service.BusName("org.zelvane.TrayTest", bus)
GLib.MainLoop().run()
