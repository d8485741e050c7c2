"""A tray host for the tests: the StatusNotifierWatcher a desktop panel provides on the
session bus named by DBUS_SESSION_BUS_ADDRESS.

Standard output, one line each:
  "watching"                                   the watcher's name is ours
  "item id=<Id> title=<Title> status=<Status> menu=<labels joined by |>"
                                               an item registered; read back from the item itself
  "clicked <label>"                            after the command "click <label>" on standard input
  "no such item <label>"
"""
import sys

from gi.repository import Gio, GLib

WATCHER_XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>
"""

bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
items = []  # (bus name, object path) of each registered item


def say(line):
    print(line, flush=True)


def item_property(name, path, prop):
    answer = bus.call_sync(name, path, "org.freedesktop.DBus.Properties", "Get",
                           GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", prop)),
                           GLib.VariantType("(v)"), Gio.DBusCallFlags.NONE, 5000, None)
    return answer.unpack()[0]


def menu_entries(name, menu_path):
    """(id, label) of the menu's top-level entries."""
    layout = bus.call_sync(name, menu_path, "com.canonical.dbusmenu", "GetLayout",
                           GLib.Variant("(iias)", (0, -1, [])), None, Gio.DBusCallFlags.NONE, 5000, None)
    _, (_, _, children) = layout.unpack()
    return [(child[0], child[1].get("label", "")) for child in children]


def describe(name, path):
    menu = item_property(name, path, "Menu")
    labels = "|".join(label for _, label in menu_entries(name, menu))
    say("item id=%s title=%s status=%s menu=%s" % (
        item_property(name, path, "Id"), item_property(name, path, "Title"),
        item_property(name, path, "Status"), labels))
    return False


def on_call(connection, sender, path, interface, method, parameters, invocation):
    if method == "RegisterStatusNotifierItem":
        service = parameters.unpack()[0]
        # Items register by their object path (the sender is the bus name) or by a bus name.
        item = (sender, service) if service.startswith("/") else (service, "/StatusNotifierItem")
        items.append(item)
        invocation.return_value(None)
        connection.emit_signal(None, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                               "StatusNotifierItemRegistered", GLib.Variant("(s)", (item[0] + item[1],)))
        GLib.idle_add(describe, *item)
    else:
        invocation.return_value(None)


def on_get(connection, sender, path, interface, prop):
    if prop == "RegisteredStatusNotifierItems":
        return GLib.Variant("as", [name + item_path for name, item_path in items])
    if prop == "IsStatusNotifierHostRegistered":
        return GLib.Variant("b", True)
    return GLib.Variant("i", 0)


def on_command(channel, condition):
    line = sys.stdin.readline()
    if not line:
        loop.quit()
        return False
    words = line.strip().split(" ", 1)
    if words[0] == "click" and len(words) == 2 and items:
        name, path = items[-1]
        menu = item_property(name, path, "Menu")
        for entry_id, label in menu_entries(name, menu):
            if label == words[1]:
                try:
                    bus.call_sync(name, menu, "com.canonical.dbusmenu", "Event",
                                  GLib.Variant("(isvu)", (entry_id, "clicked", GLib.Variant("i", 0), 0)),
                                  None, Gio.DBusCallFlags.NONE, 5000, None)
                    say("clicked " + words[1])
                except GLib.Error as error:
                    # An item whose click quits may leave the bus before its reply goes out:
                    # the click was delivered all the same.
                    if Gio.DBusError.get_remote_error(error) != "org.freedesktop.DBus.Error.NoReply":
                        raise
                    say("clicked " + words[1] + " (the item left the bus before replying)")
                break
        else:
            say("no such item " + words[1])
    return True


node = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML)
bus.register_object("/StatusNotifierWatcher", node.interfaces[0], on_call, on_get, None)
Gio.bus_own_name_on_connection(bus, "org.kde.StatusNotifierWatcher", Gio.BusNameOwnerFlags.NONE,
                               lambda *_: say("watching"), lambda *_: say("lost the name"))
GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT, GLib.IOCondition.IN | GLib.IOCondition.HUP, on_command)
loop = GLib.MainLoop()
loop.run()
