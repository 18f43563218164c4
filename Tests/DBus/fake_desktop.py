#!/usr/bin/env python3
"""Stand-ins for a desktop's night light on a private session bus.

  fake_desktop.py gnome    owns org.gnome.SettingsDaemon.Color, as gsd's colour plugin does
  fake_desktop.py kwin6    KWin with org.kde.KWin.NightLight at /org/kde/KWin/NightLight
  fake_desktop.py kwin5    KWin with org.kde.kwin.ColorCorrect at /ColorCorrect

The colour plugin's Temperature follows the night light's settings in the real settings store.
The KWin stand-in records preview calls and the ConfigChanged signals for /kwinrc, reloading
kwinrc on each as KWin's config watcher does; the test reads them through org.zelvane.Test,
and sets a property of either (a pause, whether it can tint) through its Set, which announces
it with PropertiesChanged as the real ones do."""

import configparser
import os
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
calls = []
kind = sys.argv[1]


def kwinrc_temperature():
    parser = configparser.RawConfigParser(strict=False, interpolation=None)
    parser.optionxform = str
    path = os.path.join(os.environ.get("XDG_CONFIG_HOME", ""), "kwinrc")
    try:
        parser.read(path)
        return int(parser.get("NightColor", "NightTemperature"))
    except Exception:
        return 6500


class Properties(dbus.service.Object):
    """An object with properties, some of which a test sets."""

    def __init__(self, path, interface):
        dbus.service.Object.__init__(self, bus, path)
        self.interface = interface
        self.set_by_test = {}

    def properties(self):
        return dict(self.computed(), **self.set_by_test)

    @dbus.service.method("org.freedesktop.DBus.Properties", in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        properties = self.properties()
        if name not in properties:
            raise dbus.exceptions.DBusException("no such property",
                                                name="org.freedesktop.DBus.Error.InvalidArgs")
        return properties[name]

    @dbus.service.method("org.freedesktop.DBus.Properties", in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self.properties()

    @dbus.service.signal("org.freedesktop.DBus.Properties", signature="sa{sv}as")
    def PropertiesChanged(self, interface, changed, invalidated):
        pass

    def set(self, name, value):
        self.set_by_test[name] = value
        self.PropertiesChanged(self.interface, {name: value}, [])


class NightLight(Properties):
    def __init__(self, path, interface):
        Properties.__init__(self, path, interface)
        self.temperature = kwinrc_temperature()

    def computed(self):
        return {"available": dbus.Boolean(True), "enabled": dbus.Boolean(True),
                "inhibited": dbus.Boolean(False), "running": dbus.Boolean(True),
                "currentTemperature": dbus.UInt32(self.temperature),
                "targetTemperature": dbus.UInt32(self.temperature)}

    def reload(self, changes):
        for group, names in changes.items():
            # A stray zero byte in a name is shown, so that a test sees it.
            text = ",".join(bytes(n).decode().replace("\0", "\\0") for n in names)
            calls.append("ConfigChanged %s %s" % (group, text))
        self.temperature = kwinrc_temperature()


def preview(self, temperature):
    calls.append("preview %d" % temperature)


def stop_preview(self):
    calls.append("stopPreview")


class Color(Properties):
    def __init__(self):
        Properties.__init__(self, "/org/gnome/SettingsDaemon/Color",
                            "org.gnome.SettingsDaemon.Color")
        from gi.repository import Gio
        self.settings = Gio.Settings.new("org.gnome.settings-daemon.plugins.color")

    def computed(self):
        on = self.settings.get_boolean("night-light-enabled")
        kelvin = self.settings.get_uint("night-light-temperature") if on else 6500
        return {"NightLightActive": dbus.Boolean(on), "Temperature": dbus.UInt32(kelvin),
                "DisabledUntilTomorrow": dbus.Boolean(False)}


names = ["org.zelvane.Test"]
if kind == "gnome":
    names.append("org.gnome.SettingsDaemon.Color")
    light = Color()
else:
    interface = "org.kde.KWin.NightLight" if kind == "kwin6" else "org.kde.kwin.ColorCorrect"
    path = "/org/kde/KWin/NightLight" if kind == "kwin6" else "/ColorCorrect"
    # The night light's methods live on the interface that this Plasma version names.
    methods = {
        "preview": dbus.service.method(interface, in_signature="u")(preview),
        "stopPreview": dbus.service.method(interface)(stop_preview),
    }
    Light = type("Light", (NightLight,), methods)
    light = Light(path, interface)
    bus.add_signal_receiver(light.reload, signal_name="ConfigChanged",
                            dbus_interface="org.kde.kconfig.notify", path="/kwinrc")
    names.append("org.kde.KWin")


class Control(dbus.service.Object):
    @dbus.service.method("org.zelvane.Test", out_signature="as")
    def Calls(self):
        return calls

    @dbus.service.method("org.zelvane.Test", in_signature="sv")
    def Set(self, name, value):
        light.set(name, value)


Control(bus, "/control")
owned = [dbus.service.BusName(name, bus) for name in names]
GLib.MainLoop().run()
