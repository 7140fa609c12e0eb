#!/usr/bin/python3
"""A desktop notification server stand-in for tests: owns org.freedesktop.Notifications on the
session bus (DBUS_SESSION_BUS_ADDRESS), answers GetCapabilities ("body", "actions",
"body-markup"), and reports every Notify call as one JSON line on standard output:

  {"event": "notify", "id": n, "app": ..., "icon": ..., "summary": ..., "body": ...,
   "actions": [key, label, ...], "hints": [names...]}

Commands, one per line on standard input:
  invoke <id> <action>   emit ActionInvoked(id, action) ({"event": "invoked", "id": n, "action": ...})
"""
import json
import sys
import threading

from gi.repository import Gio, GLib

IFACE = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"
XML = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>
"""

bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
loop = GLib.MainLoop()
next_id = [0]


def emit(obj):
    sys.stdout.write(json.dumps(obj, ensure_ascii=False) + "\n")
    sys.stdout.flush()


def on_call(conn, sender, path, iface, method, params, invocation):
    if method == "GetCapabilities":
        invocation.return_value(GLib.Variant("(as)", (["body", "actions", "body-markup"],)))
    elif method == "Notify":
        app, replaces, icon, summary, body, actions, hints, _timeout = params.unpack()
        if replaces:
            nid = replaces
        else:
            next_id[0] += 1
            nid = next_id[0]
        invocation.return_value(GLib.Variant("(u)", (nid,)))
        emit({"event": "notify", "id": nid, "app": app, "icon": icon, "summary": summary,
              "body": body, "actions": list(actions), "hints": sorted(hints.keys())})
    elif method == "CloseNotification":
        nid = params.unpack()[0]
        invocation.return_value(None)
        conn.emit_signal(None, PATH, IFACE, "NotificationClosed", GLib.Variant("(uu)", (nid, 3)))
    elif method == "GetServerInformation":
        invocation.return_value(GLib.Variant("(ssss)", ("notify-standin", "tests", "1", "1.2")))
    else:
        invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)


def command(line):
    parts = line.split()
    if len(parts) == 3 and parts[0] == "invoke":
        nid, action = int(parts[1]), parts[2]
        bus.emit_signal(None, PATH, IFACE, "ActionInvoked", GLib.Variant("(us)", (nid, action)))
        bus.emit_signal(None, PATH, IFACE, "NotificationClosed", GLib.Variant("(uu)", (nid, 2)))
        emit({"event": "invoked", "id": nid, "action": action})
    elif parts:
        emit({"event": "error", "message": "unknown command " + line.strip()})
    return False


def read_stdin():
    for line in sys.stdin:
        GLib.idle_add(command, line)
    GLib.idle_add(loop.quit)


node = Gio.DBusNodeInfo.new_for_xml(XML)
bus.register_object(PATH, node.interfaces[0], on_call, None, None)
Gio.bus_own_name_on_connection(bus, IFACE, Gio.BusNameOwnerFlags.NONE,
                               lambda conn, name: emit({"event": "ready"}), None)
threading.Thread(target=read_stdin, daemon=True).start()
loop.run()
