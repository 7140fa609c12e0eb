#!/usr/bin/python3
"""A login-manager stand-in for tests: owns org.freedesktop.login1 on the bus named by
DBUS_SYSTEM_BUS_ADDRESS (a private bus of the test run; never the machine's own) and sends
PrepareForSleep on request. Prints {"event": "ready", "address": ...} once the name is owned.

Commands, one per line on standard input:
  sleep    send PrepareForSleep(true)   ({"event": "sent", "goingToSleep": true})
  wake     send PrepareForSleep(false)  ({"event": "sent", "goingToSleep": false})
"""
import json
import os
import sys
import threading

from gi.repository import Gio, GLib

MANAGER_XML = """
<node>
  <interface name="org.freedesktop.login1.Manager">
    <signal name="PrepareForSleep"><arg type="b"/></signal>
  </interface>
</node>
"""

address = os.environ.get("DBUS_SYSTEM_BUS_ADDRESS", "")
if not address:
    sys.stderr.write("logind stand-in: DBUS_SYSTEM_BUS_ADDRESS must name a private bus\n")
    sys.exit(2)

bus = Gio.DBusConnection.new_for_address_sync(
    address,
    Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
    None,
    None,
)
loop = GLib.MainLoop()


def emit(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def send(going_to_sleep):
    bus.emit_signal(None, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
                    GLib.Variant("(b)", (going_to_sleep,)))
    bus.flush_sync(None)
    emit({"event": "sent", "goingToSleep": going_to_sleep})


def read_commands():
    for line in sys.stdin:
        cmd = line.strip()
        if cmd == "sleep":
            GLib.idle_add(lambda: send(True) and False)
        elif cmd == "wake":
            GLib.idle_add(lambda: send(False) and False)
        elif cmd:
            GLib.idle_add(lambda c=cmd: emit({"event": "error", "message": "unknown command " + c}) and False)
    GLib.idle_add(loop.quit)


node = Gio.DBusNodeInfo.new_for_xml(MANAGER_XML)
bus.register_object("/org/freedesktop/login1", node.interfaces[0], None, None, None)


def owned(_conn, _name):
    emit({"event": "ready", "address": address})
    threading.Thread(target=read_commands, daemon=True).start()


def lost(_conn, _name):
    emit({"event": "error", "message": "could not own org.freedesktop.login1"})
    loop.quit()


Gio.bus_own_name_on_connection(bus, "org.freedesktop.login1", Gio.BusNameOwnerFlags.NONE, owned, lost)
loop.run()
