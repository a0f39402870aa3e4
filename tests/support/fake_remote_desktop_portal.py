#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A desktop portal of the tests on a private session bus: the RemoteDesktop interface with a keyboard and the
Clipboard interface of its sessions, as GNOME's portal offers them, without a person to answer the dialog.

It records what the client did (the calls, the keys, what a paste would have put into the focused window, what
the clipboard held each time the session set it) and answers `State()` on org.sayquill.test.FakePortal with it
as JSON. A Ctrl+V on the session's keyboard reads the clipboard as a focused window would: from the session
when it owns the clipboard, else from the "other program" that `SetUserClipboard` plays. Every selection the
session sets is read at once, as a clipboard manager does, so the test sees what it was.

Usage: fake_remote_desktop_portal.py --state FILE [--config JSON]. FILE keeps the restore tokens handed out, so
that a portal started again (the same desktop after a restart) still knows them. Ready when it prints "ready".
"""

import argparse
import fcntl
import json
import os
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

SERVICE = "org.freedesktop.portal.Desktop"
PATH = "/org/freedesktop/portal/desktop"
REMOTE_DESKTOP = "org.freedesktop.portal.RemoteDesktop"
CLIPBOARD = "org.freedesktop.portal.Clipboard"
REQUEST = "org.freedesktop.portal.Request"
SESSION = "org.freedesktop.portal.Session"
CONTROL = "org.sayquill.test.FakePortal"
PROPERTIES = "org.freedesktop.DBus.Properties"
KEY_LEFTCTRL = 29
KEY_V = 47

DEFAULTS = {
    "remote_desktop_version": 2,  # 0: no RemoteDesktop interface
    "clipboard_version": 1,  # 0: no Clipboard interface
    "device_types": 7,  # keyboard, pointer, touchscreen
    "start_answer": 0,  # 0 granted, 1 cancelled by the person, 2 refused
    "dialog_ms": 0,  # how long the person takes to answer the dialog
    "respond_early": False,  # the Response signal before the method's reply
    "silent": [],  # methods whose Request never answers
    "announce_owner": True,  # tell a new session which formats the clipboard holds
    "refuse_keys": False,  # the keyboard's calls fail, as after the desktop revoked them
}


def plain(value):
    """A D-Bus value as JSON can hold it."""
    if isinstance(value, dbus.Dictionary) or isinstance(value, dict):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, (dbus.Array, list, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.Int32, dbus.UInt32, dbus.Int64, dbus.UInt64, dbus.Byte, int)):
        return int(value)
    return str(value)


class Error(dbus.DBusException):
    _dbus_error_name = "org.freedesktop.portal.Error.Failed"


class Unknown(dbus.DBusException):
    _dbus_error_name = "org.freedesktop.DBus.Error.UnknownMethod"


class Request(dbus.service.Object):
    @dbus.service.signal(REQUEST, signature="ua{sv}")
    def Response(self, code, results):
        pass

    @dbus.service.method(REQUEST)
    def Close(self):
        self.remove_from_connection()


class Session(dbus.service.Object):
    def __init__(self, bus, path, portal):
        super().__init__(bus, path)
        self.path = path
        self.portal = portal
        self.types = 0
        self.persist_mode = 0
        self.restore_token = ""
        self.clipboard_requested = False
        self.started = False
        self.clipboard_enabled = False
        self.closed = False

    @dbus.service.signal(SESSION, signature="a{sv}")
    def Closed(self, details):
        pass

    @dbus.service.method(SESSION)
    def Close(self):
        self.portal.record("Close", {})
        self.end()

    def end(self):
        if not self.closed:
            self.closed = True
            self.portal.sessions.pop(self.path, None)
            self.remove_from_connection()


class Portal(dbus.service.Object):
    def __init__(self, bus, state_file, config):
        super().__init__(bus, PATH)
        self.bus = bus
        self.state_file = state_file
        self.config = dict(DEFAULTS)
        self.config.update(config)
        self.tokens = set()
        if os.path.exists(state_file):
            with open(state_file) as f:
                self.tokens = set(json.load(f)["tokens"])
        self.sessions = {}
        self.calls = []
        self.keys = []
        self.pasted = []
        self.selections = []
        self.dialogs = 0
        self.held = set()
        self.serial = 0
        self.transfers = {}  # serial -> {"mime", "read_fd", "bytes", "done"}
        self.owner = None  # the session path that owns the clipboard; None: the other program
        self.owner_mimes = []
        self.user_clipboard = {}
        self.next_token = len(self.tokens) + 1

    # --- bookkeeping --------------------------------------------------------------------------------------
    def record(self, method, args):
        self.calls.append({"method": method, "args": plain(args)})

    def save_tokens(self):
        with open(self.state_file, "w") as f:
            json.dump({"tokens": sorted(self.tokens)}, f)

    def request(self, sender, method, options, answer):
        """A Request object for the call, answered by `answer()` -> (code, results), or never."""
        path = "%s/request/%s/%s" % (PATH, sender[1:].replace(".", "_"), options.get("handle_token", "t"))
        request = Request(self.bus, path)

        def respond():
            code, results = answer()
            request.Response(dbus.UInt32(code), dbus.Dictionary(results, signature="sv"))
            request.remove_from_connection()
            return False

        if method in self.config["silent"]:
            return dbus.ObjectPath(path)
        if self.config["respond_early"]:
            respond()
        elif method == "Start" and self.config["dialog_ms"] > 0:
            GLib.timeout_add(self.config["dialog_ms"], respond)
        else:
            GLib.idle_add(respond)
        return dbus.ObjectPath(path)

    def session(self, path, sender=None):
        session = self.sessions.get(str(path))
        if session is None:
            raise Error("no such session")
        return session

    def check_remote_desktop(self):
        if self.config["remote_desktop_version"] == 0:
            raise Unknown("no RemoteDesktop here")

    def check_clipboard(self, session):
        if self.config["clipboard_version"] == 0:
            raise Unknown("no Clipboard here")
        if session is not None and not session.clipboard_enabled:
            raise Error("the clipboard is not enabled for this session")

    # --- properties ---------------------------------------------------------------------------------------
    def properties(self, interface):
        if interface == REMOTE_DESKTOP and self.config["remote_desktop_version"] > 0:
            return {"version": dbus.UInt32(self.config["remote_desktop_version"]),
                    "AvailableDeviceTypes": dbus.UInt32(self.config["device_types"])}
        if interface == CLIPBOARD and self.config["clipboard_version"] > 0:
            return {"version": dbus.UInt32(self.config["clipboard_version"])}
        raise dbus.DBusException("no interface " + interface,
                                 name="org.freedesktop.DBus.Error.UnknownInterface")

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        values = self.properties(interface)
        if name not in values:
            raise dbus.DBusException("no property " + name, name="org.freedesktop.DBus.Error.UnknownProperty")
        return values[name]

    @dbus.service.method(PROPERTIES, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self.properties(interface)

    # --- RemoteDesktop ------------------------------------------------------------------------------------
    @dbus.service.method(REMOTE_DESKTOP, in_signature="a{sv}", out_signature="o", sender_keyword="sender")
    def CreateSession(self, options, sender=None):
        self.check_remote_desktop()
        self.record("CreateSession", options)
        path = "%s/session/%s/%s" % (PATH, sender[1:].replace(".", "_"), options["session_handle_token"])

        def answer():
            self.sessions[path] = Session(self.bus, path, self)
            return 0, {"session_handle": dbus.String(path)}

        return self.request(sender, "CreateSession", options, answer)

    @dbus.service.method(REMOTE_DESKTOP, in_signature="oa{sv}", out_signature="o", sender_keyword="sender")
    def SelectDevices(self, session_handle, options, sender=None):
        self.check_remote_desktop()
        self.record("SelectDevices", options)
        session = self.session(session_handle)
        session.types = int(options.get("types", 7))
        session.persist_mode = int(options.get("persist_mode", 0))
        session.restore_token = str(options.get("restore_token", ""))
        return self.request(sender, "SelectDevices", options, lambda: (0, {}))

    @dbus.service.method(REMOTE_DESKTOP, in_signature="osa{sv}", out_signature="o", sender_keyword="sender")
    def Start(self, session_handle, parent_window, options, sender=None):
        self.check_remote_desktop()
        self.record("Start", options)
        session = self.session(session_handle)
        # A token serves once; without a known one the person is asked.
        if session.restore_token in self.tokens:
            self.tokens.discard(session.restore_token)
            self.save_tokens()
            answer_code = 0
        else:
            self.dialogs += 1
            answer_code = self.config["start_answer"]

        def answer():
            if answer_code != 0:
                return answer_code, {}
            session.started = True
            session.clipboard_enabled = session.clipboard_requested and self.config["clipboard_version"] > 0
            results = {"devices": dbus.UInt32(session.types & self.config["device_types"]),
                       "clipboard_enabled": dbus.Boolean(session.clipboard_enabled)}
            if session.persist_mode != 0 and self.config["remote_desktop_version"] >= 2:
                token = "token-%d" % self.next_token
                self.next_token += 1
                self.tokens.add(token)
                self.save_tokens()
                results["restore_token"] = dbus.String(token)
            # Before the answer: the session knows the clipboard's formats from its first moment.
            if session.clipboard_enabled and self.config["announce_owner"]:
                self.announce(session)
            return 0, results

        return self.request(sender, "Start", options, answer)

    @dbus.service.method(REMOTE_DESKTOP, in_signature="oa{sv}iu")
    def NotifyKeyboardKeycode(self, session_handle, options, keycode, state):
        self.check_remote_desktop()
        session = self.session(session_handle)
        if not session.started or not session.types & 1 or self.config["refuse_keys"]:
            raise Error("no keyboard in this session")
        self.keys.append([int(keycode), int(state)])
        if state == 1:
            if keycode == KEY_V and KEY_LEFTCTRL in self.held:
                GLib.idle_add(self.paste)
            self.held.add(int(keycode))
        else:
            self.held.discard(int(keycode))

    # --- Clipboard ----------------------------------------------------------------------------------------
    @dbus.service.signal(CLIPBOARD, signature="oa{sv}")
    def SelectionOwnerChanged(self, session_handle, options):
        pass

    @dbus.service.signal(CLIPBOARD, signature="osu")
    def SelectionTransfer(self, session_handle, mime_type, serial):
        pass

    @dbus.service.method(CLIPBOARD, in_signature="oa{sv}")
    def RequestClipboard(self, session_handle, options):
        self.check_clipboard(None)
        self.record("RequestClipboard", options)
        session = self.session(session_handle)
        if session.started:
            raise Error("RequestClipboard after Start")
        session.clipboard_requested = True

    @dbus.service.method(CLIPBOARD, in_signature="oa{sv}")
    def SetSelection(self, session_handle, options):
        session = self.session(session_handle)
        self.check_clipboard(session)
        mimes = [str(m) for m in options.get("mime_types", [])]
        self.record("SetSelection", {"mime_types": mimes})
        self.owner = session.path
        self.owner_mimes = mimes
        self.SelectionOwnerChanged(dbus.ObjectPath(session.path),
                                   dbus.Dictionary({"mime_types": dbus.Array(mimes, signature="s"),
                                                    "session_is_owner": dbus.Boolean(True)}, signature="sv"))
        GLib.idle_add(self.keep_selection, session.path, mimes)

    @dbus.service.method(CLIPBOARD, in_signature="ou", out_signature="h")
    def SelectionWrite(self, session_handle, serial):
        self.check_clipboard(self.session(session_handle))
        self.record("SelectionWrite", {"serial": serial})
        transfer = self.transfers.get(int(serial))
        if transfer is None:
            raise Error("no such transfer")
        read_fd, write_fd = os.pipe()
        fcntl.fcntl(read_fd, fcntl.F_SETFL, os.O_NONBLOCK)
        transfer["read_fd"] = read_fd
        GLib.io_add_watch(read_fd, GLib.IO_IN | GLib.IO_HUP, self.drain, int(serial))
        fd = dbus.types.UnixFd(write_fd)
        os.close(write_fd)
        return fd

    @dbus.service.method(CLIPBOARD, in_signature="oub")
    def SelectionWriteDone(self, session_handle, serial, success):
        self.record("SelectionWriteDone", {"serial": serial, "success": success})
        transfer = self.transfers.pop(int(serial), None)
        if transfer is None:
            return
        if transfer.get("read_fd") is not None:
            self.drain(transfer["read_fd"], GLib.IO_IN, int(serial), transfer)
            os.close(transfer["read_fd"])
        transfer["done"](transfer["bytes"] if success else None)

    @dbus.service.method(CLIPBOARD, in_signature="os", out_signature="h")
    def SelectionRead(self, session_handle, mime_type):
        self.check_clipboard(self.session(session_handle))
        self.record("SelectionRead", {"mime_type": mime_type})
        if self.owner is not None or mime_type not in self.user_clipboard:
            raise Error("no such format on the clipboard")
        read_fd, write_fd = os.pipe()
        os.write(write_fd, self.user_clipboard[mime_type].encode())
        os.close(write_fd)
        fd = dbus.types.UnixFd(read_fd)
        os.close(read_fd)
        return fd

    def drain(self, fd, condition, serial, transfer=None):
        transfer = transfer or self.transfers.get(serial)
        if transfer is None:
            return False
        while True:
            try:
                chunk = os.read(fd, 65536)
            except BlockingIOError:
                return True
            except OSError:
                return False
            if not chunk:
                return False
            transfer["bytes"] += chunk

    def fetch(self, session_path, mime, done):
        """Reads one format from the session that owns the clipboard, as another program's paste does."""
        self.serial += 1
        self.transfers[self.serial] = {"mime": mime, "read_fd": None, "bytes": b"", "done": done}
        self.SelectionTransfer(dbus.ObjectPath(session_path), mime, dbus.UInt32(self.serial))

    def keep_selection(self, session_path, mimes):
        """Reads every format of the session's new selection; it is listed once all of them have come."""
        kept = {}

        def got(mime):
            def store(data):
                kept[mime] = data.decode(errors="replace") if data is not None else None
                if self.owner == session_path:
                    self.user_clipboard[mime] = kept[mime] or ""
                if len(kept) == len(mimes):
                    self.selections.append(kept)
            return store

        for mime in mimes:
            self.fetch(session_path, mime, got(mime))
        return False

    def paste(self):
        mime = "text/plain;charset=utf-8"
        if self.owner is None:
            self.pasted.append(self.user_clipboard.get(mime))
        elif mime in self.owner_mimes:
            self.fetch(self.owner, mime, lambda data: self.pasted.append(
                data.decode(errors="replace") if data is not None else None))
        else:
            self.pasted.append(None)
        return False

    def announce(self, session):
        if not session.closed:
            self.SelectionOwnerChanged(
                dbus.ObjectPath(session.path),
                dbus.Dictionary({"mime_types": dbus.Array(sorted(self.user_clipboard), signature="s"),
                                 "session_is_owner": dbus.Boolean(False)}, signature="sv"))
        return False

    # --- the test's control ---------------------------------------------------------------------------
    @dbus.service.method(CONTROL, out_signature="s")
    def State(self):
        return json.dumps({"calls": self.calls, "keys": self.keys, "pasted": self.pasted,
                           "selections": self.selections, "dialogs": self.dialogs,
                           "sessions": sorted(self.sessions), "clipboard": self.user_clipboard,
                           "tokens": sorted(self.tokens)})

    @dbus.service.method(CONTROL, in_signature="s")
    def Configure(self, config):
        self.config.update(json.loads(config))

    @dbus.service.method(CONTROL, in_signature="s")
    def SetUserClipboard(self, formats):
        """Another program copies: it owns the clipboard with these formats ({mime: text})."""
        self.user_clipboard = json.loads(formats)
        self.owner = None
        self.owner_mimes = sorted(self.user_clipboard)
        for session in list(self.sessions.values()):
            if session.clipboard_enabled and self.config["announce_owner"]:
                self.announce(session)

    @dbus.service.method(CONTROL)
    def EndSessions(self):
        """The desktop ends every session, as its "stop sharing" button does."""
        for session in list(self.sessions.values()):
            session.Closed(dbus.Dictionary({}, signature="sv"))
            session.end()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--state", required=True)
    parser.add_argument("--config", default="{}")
    args = parser.parse_args()
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    portal = Portal(bus, args.state, json.loads(args.config))
    name = dbus.service.BusName(SERVICE, bus, do_not_queue=True)
    print("ready", flush=True)
    try:
        GLib.MainLoop().run()
    finally:
        del name, portal


if __name__ == "__main__":
    sys.exit(main())
