"""The desktop portal's appearance setting, for the stand-ins that offer it:
org.freedesktop.appearance color-scheme, 0 no preference, 1 dark, 2 light."""

import dbus
import dbus.service


class Portal(dbus.service.Object):
    def __init__(self, bus, scheme):
        dbus.service.Object.__init__(self, bus, "/org/freedesktop/portal/desktop")
        self.scheme = scheme

    @dbus.service.method("org.freedesktop.portal.Settings", in_signature="ss", out_signature="v")
    def Read(self, namespace, key):
        if (namespace, key) != ("org.freedesktop.appearance", "color-scheme"):
            raise dbus.exceptions.DBusException("no such setting",
                                                name="org.freedesktop.portal.Error.NotFound")
        # The portal wraps the value in a second variant.
        return dbus.UInt32(self.scheme, variant_level=1)

    def change(self, scheme):
        self.scheme = int(scheme)
        self.SettingChanged("org.freedesktop.appearance", "color-scheme",
                            dbus.UInt32(self.scheme, variant_level=1))

    @dbus.service.signal("org.freedesktop.portal.Settings", signature="ssv")
    def SettingChanged(self, namespace, key, value):
        pass
