#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The desktop portal's GlobalShortcuts interface on the session bus, for what a real desktop cannot show here.

Serves org.freedesktop.portal.Desktop with the GlobalShortcuts methods and signals (Request objects answering
with Response, Session objects with Close) and, with --registry, org.freedesktop.host.portal.Registry. The test
drives it through org.sayquill.test.FakePortal on the same object:

  Fire(member, session, id)  emits Activated or Deactivated; an empty session means the newest open one
  Calls() -> s                JSON list of the calls received: {"method", "session", "shortcuts", "app_id"}
  Sessions() -> as            the sessions now open

--refuse METHOD=CODE answers METHOD (CreateSession or BindShortcuts) with that Response code, or makes
Register fail. Prints "ready" once
the name is owned.
"""
import argparse
import json
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

BUS_NAME = "org.freedesktop.portal.Desktop"
PATH = "/org/freedesktop/portal/desktop"
SHORTCUTS = "org.freedesktop.portal.GlobalShortcuts"
REGISTRY = "org.freedesktop.host.portal.Registry"
CONTROL = "org.sayquill.test.FakePortal"


def sender_element(sender):
    return sender[1:].replace(".", "_")


class Request(dbus.service.Object):
    def __init__(self, bus, path):
        super().__init__(bus, path)

    @dbus.service.signal("org.freedesktop.portal.Request", signature="ua{sv}")
    def Response(self, code, results):
        pass


class Session(dbus.service.Object):
    def __init__(self, portal, path):
        super().__init__(portal.bus, path)
        self.portal = portal
        self.path = path

    @dbus.service.method("org.freedesktop.portal.Session", in_signature="", out_signature="")
    def Close(self):
        self.portal.calls.append({"method": "Close", "session": self.path})
        self.portal.sessions.pop(self.path, None)
        self.remove_from_connection()


class Portal(dbus.service.Object):
    def __init__(self, bus, refuse, registry):
        super().__init__(bus, PATH)
        self.bus = bus
        self.refuse = refuse
        self.registry = registry
        self.calls = []
        self.sessions = {}
        self.newest = ""

    def _answer(self, sender, options, method, results):
        path = "%s/request/%s/%s" % (PATH, sender_element(sender), options.get("handle_token", "t"))
        request = Request(self.bus, path)
        code = self.refuse.get(method, 0)

        # After the method's reply, as a portal does; the client has subscribed before its call.
        def respond():
            request.Response(dbus.UInt32(code), results if code == 0 else {})
            request.remove_from_connection()
            return False

        GLib.idle_add(respond)
        return dbus.ObjectPath(path)

    @staticmethod
    def _plain(shortcuts):
        return [{"id": str(i), **{str(k): str(v) for k, v in props.items()}} for i, props in shortcuts]

    @dbus.service.method("org.freedesktop.DBus.Properties", in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        if name == "version" and (interface == SHORTCUTS or (interface == REGISTRY and self.registry)):
            return dbus.UInt32(1, variant_level=1)
        raise dbus.exceptions.DBusException("no such property", name="org.freedesktop.DBus.Error.InvalidArgs")

    @dbus.service.method(SHORTCUTS, in_signature="a{sv}", out_signature="o", sender_keyword="sender")
    def CreateSession(self, options, sender=None):
        path = "%s/session/%s/%s" % (PATH, sender_element(sender), options["session_handle_token"])
        shortcuts = self._plain(options.get("shortcuts", []))
        self.calls.append({"method": "CreateSession", "session": path, "shortcuts": shortcuts})
        results = {}
        if self.refuse.get("CreateSession", 0) == 0:
            self.sessions[path] = Session(self, path)
            self.newest = path
            results = {"session_handle": dbus.String(path, variant_level=1)}
        return self._answer(sender, options, "CreateSession", results)

    @dbus.service.method(SHORTCUTS, in_signature="oa(sa{sv})sa{sv}", out_signature="o", sender_keyword="sender")
    def BindShortcuts(self, session, shortcuts, parent_window, options, sender=None):
        self.calls.append({"method": "BindShortcuts", "session": str(session), "shortcuts": self._plain(shortcuts)})
        return self._answer(sender, options, "BindShortcuts", {"shortcuts": shortcuts})

    @dbus.service.method(SHORTCUTS, in_signature="oa{sv}", out_signature="o", sender_keyword="sender")
    def ListShortcuts(self, session, options, sender=None):
        return self._answer(sender, options, "ListShortcuts", {"shortcuts": dbus.Array([], signature="(sa{sv})")})

    @dbus.service.signal(SHORTCUTS, signature="osta{sv}")
    def Activated(self, session, shortcut_id, timestamp, options):
        pass

    @dbus.service.signal(SHORTCUTS, signature="osta{sv}")
    def Deactivated(self, session, shortcut_id, timestamp, options):
        pass

    @dbus.service.method(REGISTRY, in_signature="sa{sv}", out_signature="")
    def Register(self, app_id, options):
        self.calls.append({"method": "Register", "app_id": str(app_id)})
        if "Register" in self.refuse:
            raise dbus.exceptions.DBusException("refused", name="org.freedesktop.portal.Error.NotAllowed")

    @dbus.service.method(CONTROL, in_signature="sss", out_signature="")
    def Fire(self, member, session, shortcut_id):
        target = dbus.ObjectPath(session or self.newest)
        empty = dbus.Dictionary({}, signature="sv")
        (self.Activated if member == "Activated" else self.Deactivated)(target, shortcut_id, dbus.UInt64(0), empty)

    @dbus.service.method(CONTROL, in_signature="", out_signature="s")
    def Calls(self):
        return json.dumps(self.calls, ensure_ascii=False)

    @dbus.service.method(CONTROL, in_signature="", out_signature="as")
    def Sessions(self):
        return list(self.sessions)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--refuse", action="append", default=[], metavar="METHOD=CODE")
    parser.add_argument("--registry", action="store_true")
    args = parser.parse_args()
    refuse = {method: int(code) for method, code in (item.split("=") for item in args.refuse)}
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    portal = Portal(bus, refuse, args.registry)
    name = dbus.service.BusName(BUS_NAME, bus, do_not_queue=True)
    print("ready", flush=True)
    GLib.MainLoop().run()
    del name, portal


if __name__ == "__main__":
    sys.exit(main())
