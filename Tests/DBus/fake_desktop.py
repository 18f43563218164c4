#!/usr/bin/env python3
"""Stand-ins for a desktop's night light on a private session bus.

  fake_desktop.py gnome    owns org.gnome.SettingsDaemon.Color, as gsd's colour plugin does
  fake_desktop.py kwin6    KWin with org.kde.KWin.NightLight at /org/kde/KWin/NightLight
  fake_desktop.py kwin5    KWin with org.kde.kwin.ColorCorrect at /ColorCorrect

The KWin stand-in records preview calls and the ConfigChanged signals for /kwinrc, reloading
kwinrc on each as KWin's config watcher does; the test reads them through org.zelvane.Test."""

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


class NightLight(dbus.service.Object):
    def __init__(self, path, interface):
        dbus.service.Object.__init__(self, bus, path)
        self.interface = interface
        self.temperature = kwinrc_temperature()

    def properties(self):
        return {"available": dbus.Boolean(True), "enabled": dbus.Boolean(True),
                "currentTemperature": dbus.UInt32(self.temperature)}

    @dbus.service.method("org.freedesktop.DBus.Properties", in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.properties()[name]

    @dbus.service.method("org.freedesktop.DBus.Properties", in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self.properties()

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


names = ["org.zelvane.Test"]
if kind == "gnome":
    names.append("org.gnome.SettingsDaemon.Color")
    dbus.service.Object(bus, "/org/gnome/SettingsDaemon/Color")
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


Control(bus, "/control")
owned = [dbus.service.BusName(name, bus) for name in names]
GLib.MainLoop().run()
