#!/usr/bin/python3
"""Desktop services for the real-window tests, on the test's own session bus: a
StatusNotifier watcher (what a panel runs to show tray icons), a notification
service, and a desktop portal without a file-chooser backend. Each owns its
well-known name, records every call it receives as one JSON line in a file,
prints "ready" once its name is owned, and runs until killed.

    desktop_services.py watcher <record file>
    desktop_services.py notifications <record file>
    desktop_services.py portal <record file>
    desktop_services.py unanswered-notifications <record file>

The unanswered notification service records each Notify and never answers it, as a
daemon that hangs.
"""

import json
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"
NOTIFICATIONS = "org.freedesktop.Notifications"
PORTAL = "org.freedesktop.portal.Desktop"


class Recorder:
    def __init__(self, path):
        self.path = path

    def __call__(self, **entry):
        with open(self.path, "a", encoding="utf-8") as out:
            out.write(json.dumps(entry) + "\n")


def plain(value):
    """A D-Bus value as plain Python, for the record."""
    if isinstance(value, (dbus.String, dbus.ObjectPath)):
        return str(value)
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.Byte, dbus.Int16, dbus.Int32, dbus.Int64, dbus.UInt16, dbus.UInt32, dbus.UInt64)):
        return int(value)
    if isinstance(value, dbus.Array):
        return [plain(v) for v in value]
    if isinstance(value, dbus.Dictionary):
        return {str(k): plain(v) for k, v in value.items()}
    return str(value)


class Watcher(dbus.service.Object):
    def __init__(self, bus, record):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.record = record
        self.items = []

    @dbus.service.method(WATCHER, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        # An item registers with its object path or its bus name; either way it is
        # reached through the sender.
        path = str(service) if str(service).startswith("/") else "/StatusNotifierItem"
        self.record(method="RegisterStatusNotifierItem", service=str(service), sender=str(sender), path=path)
        self.items.append(str(sender) + path)
        self.StatusNotifierItemRegistered(str(sender) + path)

    @dbus.service.method(WATCHER, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        self.record(method="RegisterStatusNotifierHost", service=str(service))

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass

    def properties(self):
        return {"RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
                "IsStatusNotifierHostRegistered": dbus.Boolean(True),
                "ProtocolVersion": dbus.Int32(0)}

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.properties()[str(name)]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self.properties() if str(interface) == WATCHER else {}


class Notifications(dbus.service.Object):
    def __init__(self, bus, record, answers=True):
        super().__init__(bus, "/org/freedesktop/Notifications")
        self.record = record
        self.answers = answers
        self.last = 0
        self.unanswered = []

    @dbus.service.method(NOTIFICATIONS, in_signature="susssasa{sv}i", out_signature="u",
                         async_callbacks=("reply", "error"))
    def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout, reply, error):
        self.last += 1
        self.record(method="Notify", app_name=str(app_name), replaces_id=int(replaces_id), app_icon=str(app_icon),
                    summary=str(summary), body=str(body), actions=plain(actions), hints=sorted(plain(hints)),
                    expire_timeout=int(expire_timeout))
        if self.answers:
            reply(dbus.UInt32(self.last))
        else:
            self.unanswered.append(reply)

    @dbus.service.method(NOTIFICATIONS, in_signature="", out_signature="as")
    def GetCapabilities(self):
        return dbus.Array(["body"], signature="s")

    @dbus.service.method(NOTIFICATIONS, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("qel-test-notifications", "qel", "1", "1.2")

    @dbus.service.method(NOTIFICATIONS, in_signature="u", out_signature="")
    def CloseNotification(self, ident):
        self.record(method="CloseNotification", id=int(ident))


class Portal(dbus.service.Object):
    """The desktop portal as it runs where no backend offers a file chooser: its
    object has no FileChooser interface, so a chooser asked of it fails at once. The
    portal's own proxy resolver, which GLib asks for every connection once the
    portal is in use, answers that every address is reached directly."""

    def __init__(self, bus, record):
        super().__init__(bus, "/org/freedesktop/portal/desktop")
        self.record = record

    @dbus.service.method("org.freedesktop.portal.ProxyResolver", in_signature="s", out_signature="as")
    def Lookup(self, uri):
        return dbus.Array(["direct://"], signature="s")

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        self.record(method="Get", interface=str(interface), name=str(name))
        raise dbus.exceptions.DBusException("No such interface “%s”" % interface,
                                            name="org.freedesktop.DBus.Error.InvalidArgs")


def main():
    kind, path = sys.argv[1], sys.argv[2]
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    record = Recorder(path)
    if kind == "watcher":
        name = dbus.service.BusName(WATCHER, bus, do_not_queue=True)
        service = Watcher(bus, record)
    elif kind == "portal":
        name = dbus.service.BusName(PORTAL, bus, do_not_queue=True)
        service = Portal(bus, record)
    else:
        name = dbus.service.BusName(NOTIFICATIONS, bus, do_not_queue=True)
        service = Notifications(bus, record, answers=kind == "notifications")
    print("ready", flush=True)
    GLib.MainLoop().run()
    del name, service


if __name__ == "__main__":
    main()
