#!/usr/bin/env python3
"""Small stand-ins for logind, the screensaver, UPower and GeoClue on a private bus.

The test drives them through org.zelvane.Test at /control and reads back what the program
asked of them."""

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

from portal import Portal

DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
calls = []


class Login(dbus.service.Object):
    @dbus.service.signal("org.freedesktop.login1.Manager", signature="b")
    def PrepareForSleep(self, sleeping):
        pass

    @dbus.service.method("org.freedesktop.login1.Manager", in_signature="s", out_signature="o")
    def GetSession(self, session_id):
        calls.append("GetSession %s" % session_id)
        return dbus.ObjectPath("/org/freedesktop/login1/session/_31")


class Session(dbus.service.Object):
    @dbus.service.signal("org.freedesktop.login1.Session")
    def Lock(self):
        pass

    @dbus.service.signal("org.freedesktop.login1.Session")
    def Unlock(self):
        pass

    @dbus.service.signal("org.freedesktop.DBus.Properties", signature="sa{sv}as")
    def PropertiesChanged(self, interface, changed, invalidated):
        pass


class ScreenSaver(dbus.service.Object):
    @dbus.service.signal("org.freedesktop.ScreenSaver", signature="b")
    def ActiveChanged(self, active):
        pass


class GnomeScreenSaver(dbus.service.Object):
    @dbus.service.signal("org.gnome.ScreenSaver", signature="b")
    def ActiveChanged(self, active):
        pass


class Backlight(dbus.service.Object):
    level = 80
    failing = False

    @dbus.service.method("org.freedesktop.UPower.KbdBacklight", out_signature="i")
    def GetMaxBrightness(self):
        return 100

    @dbus.service.method("org.freedesktop.UPower.KbdBacklight", out_signature="i")
    def GetBrightness(self):
        return self.level

    @dbus.service.method("org.freedesktop.UPower.KbdBacklight", in_signature="i")
    def SetBrightness(self, value):
        calls.append("SetBrightness %d" % value)
        if Backlight.failing:
            raise dbus.exceptions.DBusException("no", name="org.freedesktop.UPower.GeneralError")
        self.level = int(value)


class Location(dbus.service.Object):
    fix = {"Latitude": dbus.Double(52.52), "Longitude": dbus.Double(13.405),
           "Accuracy": dbus.Double(5000.0)}

    @dbus.service.method("org.freedesktop.DBus.Properties", in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return Location.fix


class Client(dbus.service.Object):
    denied = False

    @dbus.service.method("org.freedesktop.DBus.Properties", in_signature="ssv")
    def Set(self, interface, name, value):
        calls.append("Set %s %s" % (name, value))

    @dbus.service.method("org.freedesktop.GeoClue2.Client")
    def Start(self):
        calls.append("Start")
        if Client.denied:
            raise dbus.exceptions.DBusException("not allowed", name="org.freedesktop.DBus.Error.AccessDenied")
        GLib.timeout_add(50, self.deliver)

    @dbus.service.method("org.freedesktop.GeoClue2.Client")
    def Stop(self):
        calls.append("Stop")

    def deliver(self):
        self.LocationUpdated(dbus.ObjectPath("/"), dbus.ObjectPath("/org/freedesktop/GeoClue2/Location/1"))
        return False

    @dbus.service.signal("org.freedesktop.GeoClue2.Client", signature="oo")
    def LocationUpdated(self, old, new):
        pass


class Manager(dbus.service.Object):
    @dbus.service.method("org.freedesktop.GeoClue2.Manager", out_signature="o")
    def GetClient(self):
        calls.append("GetClient")
        return dbus.ObjectPath("/org/freedesktop/GeoClue2/Client/1")


portal = Portal(bus, 1)
login = Login(bus, "/org/freedesktop/login1")
screensaver = ScreenSaver(bus, "/org/freedesktop/ScreenSaver")
gnome_screensaver = GnomeScreenSaver(bus, "/org/gnome/ScreenSaver")
session = Session(bus, "/org/freedesktop/login1/session/_31")
backlight = Backlight(bus, "/org/freedesktop/UPower/KbdBacklight")
Location(bus, "/org/freedesktop/GeoClue2/Location/1")
Client(bus, "/org/freedesktop/GeoClue2/Client/1")
Manager(bus, "/org/freedesktop/GeoClue2/Manager")


class Control(dbus.service.Object):
    @dbus.service.method("org.zelvane.Test", in_signature="b")
    def EmitPrepareForSleep(self, sleeping):
        login.PrepareForSleep(sleeping)

    @dbus.service.method("org.zelvane.Test", in_signature="b")
    def EmitScreenSaver(self, active):
        screensaver.ActiveChanged(active)

    @dbus.service.method("org.zelvane.Test", in_signature="b")
    def EmitGnomeScreenSaver(self, active):
        gnome_screensaver.ActiveChanged(active)

    @dbus.service.method("org.zelvane.Test", in_signature="b")
    def EmitLock(self, locked):
        session.Lock() if locked else session.Unlock()

    @dbus.service.method("org.zelvane.Test", in_signature="b")
    def SetLockedHint(self, locked):
        session.PropertiesChanged("org.freedesktop.login1.Session",
                                  {"LockedHint": dbus.Boolean(locked)}, dbus.Array([], signature="s"))

    @dbus.service.method("org.zelvane.Test", in_signature="b")
    def SetDenied(self, denied):
        Client.denied = bool(denied)

    @dbus.service.method("org.zelvane.Test", in_signature="a{sv}")
    def SetFix(self, fix):
        Location.fix = fix

    @dbus.service.method("org.zelvane.Test", in_signature="b")
    def SetBacklightFails(self, failing):
        Backlight.failing = bool(failing)

    @dbus.service.method("org.zelvane.Test", in_signature="u")
    def SetColorScheme(self, scheme):
        portal.change(scheme)

    @dbus.service.method("org.zelvane.Test", in_signature="s")
    def ReleaseName(self, name):
        names[:] = [held for held in names if held.get_name() != name]

    @dbus.service.method("org.zelvane.Test", out_signature="as")
    def Calls(self):
        return calls


Control(bus, "/control")
names = [dbus.service.BusName(name, bus) for name in (
    "org.freedesktop.login1", "org.freedesktop.ScreenSaver", "org.gnome.ScreenSaver",
    "org.freedesktop.UPower",
    "org.freedesktop.GeoClue2", "org.freedesktop.portal.Desktop", "org.zelvane.Test")]
GLib.MainLoop().run()
