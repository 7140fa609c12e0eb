#!/usr/bin/python3
"""A StatusNotifierWatcher stand-in for tests: owns org.kde.StatusNotifierWatcher on the session
bus (DBUS_SESSION_BUS_ADDRESS), says a host is registered, and reports every item that registers
as one JSON line on standard output:

  {"event": "registered", "id": ..., "icon": ..., "title": ..., "status": ...,
   "menu": [{"id": n, "label": ..., "enabled": bool, "visible": bool}, ...]}

Commands, one per line on standard input:
  layout            print the current item again ({"event": "layout", ...} with the same fields)
  click <label>     activate the menu entry with that label ({"event": "clicked", "label": ...})
"""
import json
import sys
import threading

from gi.repository import Gio, GLib

WATCHER_XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>
"""

bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
items = []  # (bus name, object path)
loop = GLib.MainLoop()


def emit(obj):
    sys.stdout.write(json.dumps(obj, ensure_ascii=False) + "\n")
    sys.stdout.flush()


def prop(name, path, iface, key):
    try:
        r = bus.call_sync(name, path, "org.freedesktop.DBus.Properties", "Get",
                          GLib.Variant("(ss)", (iface, key)), GLib.VariantType("(v)"),
                          Gio.DBusCallFlags.NONE, 2000, None)
        return r.unpack()[0]
    except GLib.Error:
        return None


def menu_entries(name, menu_path):
    r = bus.call_sync(name, menu_path, "com.canonical.dbusmenu", "GetLayout",
                      GLib.Variant("(iias)", (0, -1, [])), None, Gio.DBusCallFlags.NONE, 2000, None)
    _rev, (_id, _props, children) = r.unpack()
    out = []
    for child in children:
        cid, props, _sub = child
        if props.get("type") == "separator":
            continue
        out.append({"id": cid, "label": props.get("label", ""),
                    "enabled": props.get("enabled", True), "visible": props.get("visible", True)})
    return out


def describe(event, name, path):
    menu_path = prop(name, path, "org.kde.StatusNotifierItem", "Menu")
    return {"event": event, "id": prop(name, path, "org.kde.StatusNotifierItem", "Id"),
            "icon": prop(name, path, "org.kde.StatusNotifierItem", "IconName"),
            "title": prop(name, path, "org.kde.StatusNotifierItem", "Title"),
            "status": prop(name, path, "org.kde.StatusNotifierItem", "Status"),
            "menu": menu_entries(name, menu_path) if menu_path else []}


def on_call(conn, sender, path, iface, method, params, invocation):
    if method == "RegisterStatusNotifierItem":
        service = params.unpack()[0]
        if service.startswith("/"):
            item = (sender, service)
        else:
            item = (service, "/StatusNotifierItem")
        items.append(item)
        invocation.return_value(None)
        conn.emit_signal(None, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                         "StatusNotifierItemRegistered", GLib.Variant("(s)", (item[0] + item[1],)))
        # Read it once the item has answered the call.
        GLib.timeout_add(300, lambda: (emit(describe("registered", *item)), False)[1])
    else:
        invocation.return_value(None)


def on_get(conn, sender, path, iface, key):
    if key == "RegisteredStatusNotifierItems":
        return GLib.Variant("as", [n + p for n, p in items])
    if key == "IsStatusNotifierHostRegistered":
        return GLib.Variant("b", True)
    return GLib.Variant("i", 0)


def command(line):
    line = line.strip()
    if not items:
        emit({"event": "error", "message": "no item registered"})
        return False
    name, path = items[-1]
    try:
        if line == "layout":
            emit(describe("layout", name, path))
        elif line.startswith("click "):
            label = line[len("click "):]
            menu_path = prop(name, path, "org.kde.StatusNotifierItem", "Menu")
            for e in menu_entries(name, menu_path):
                if e["label"] == label:
                    bus.call_sync(name, menu_path, "com.canonical.dbusmenu", "Event",
                                  GLib.Variant("(isvu)", (e["id"], "clicked", GLib.Variant("i", 0), 0)),
                                  None, Gio.DBusCallFlags.NONE, 2000, None)
                    emit({"event": "clicked", "label": label})
                    break
            else:
                emit({"event": "error", "message": "no entry " + label})
    except GLib.Error as e:
        emit({"event": "error", "message": str(e)})
    return False


def read_stdin():
    for line in sys.stdin:
        GLib.idle_add(command, line)
    GLib.idle_add(loop.quit)


node = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML)
bus.register_object("/StatusNotifierWatcher", node.interfaces[0], on_call, on_get, None)


def on_name(conn, name):
    emit({"event": "ready"})


Gio.bus_own_name_on_connection(bus, "org.kde.StatusNotifierWatcher", Gio.BusNameOwnerFlags.NONE,
                               on_name, None)
threading.Thread(target=read_stdin, daemon=True).start()
loop.run()
