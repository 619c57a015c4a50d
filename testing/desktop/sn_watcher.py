"""A StatusNotifierWatcher for tests, on the session bus: it takes the name a panel's watcher would own,
records the items that register, and reads and clicks an item's menu over dbusmenu the way a panel does.
Run with Debian's /usr/bin/python3 (it needs python3-gi)."""

import time

from gi.repository import Gio, GLib

WATCHER_NAME = "org.kde.StatusNotifierWatcher"
WATCHER_PATH = "/StatusNotifierWatcher"
ITEM_INTERFACE = "org.kde.StatusNotifierItem"
MENU_INTERFACE = "com.canonical.dbusmenu"

WATCHER_XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg name="service" type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg name="service" type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>
"""


def timed_out(error):
    return error.matches(Gio.io_error_quark(), Gio.IOErrorEnum.TIMED_OUT)


def wait_until(predicate, timeout, step=0.01):
    """Runs the default main context until predicate() is true; False when the time ran out. A call in
    predicate() that the other program left unanswered past its own limit counts as not yet: a sanitized
    tray on a loaded machine may keep its main loop busy longer than one call waits, and the bound that
    counts is timeout."""
    context = GLib.MainContext.default()
    deadline = time.monotonic() + timeout
    while True:
        try:
            if predicate():
                return True
        except GLib.Error as error:
            if not timed_out(error):
                raise
        if time.monotonic() > deadline:
            return False
        while context.pending():
            context.iteration(False)
        time.sleep(step)


class Item:
    """One registered item: the bus name that registered it and its object path."""

    def __init__(self, bus, sender, path):
        self.bus, self.sender, self.path = bus, sender, path
        self.registered_at = time.monotonic()

    def properties(self):
        reply = self.bus.call_sync(self.sender, self.path, "org.freedesktop.DBus.Properties", "GetAll",
                                   GLib.Variant("(s)", (ITEM_INTERFACE,)), GLib.VariantType("(a{sv})"),
                                   Gio.DBusCallFlags.NONE, 5000, None)
        return reply.unpack()[0]

    def menu_path(self):
        return self.properties()["Menu"]

    def layout(self):
        """The menu's entries in order: dicts with id, type, label (as sent: "_" doubled), enabled,
        visible."""
        reply = self.bus.call_sync(self.sender, self.menu_path(), MENU_INTERFACE, "GetLayout",
                                   GLib.Variant("(iias)", (0, -1, [])), None, Gio.DBusCallFlags.NONE, 5000, None)
        _revision, (_root_id, _root_props, children) = reply.unpack()
        entries = []
        for child_id, props, _grandchildren in children:
            entries.append({
                "id": child_id,
                "type": props.get("type", "standard"),
                "label": props.get("label", ""),
                "enabled": props.get("enabled", True),
                "visible": props.get("visible", True),
            })
        return entries

    def click(self, entry_id):
        self.bus.call_sync(self.sender, self.menu_path(), MENU_INTERFACE, "Event",
                           GLib.Variant("(isvu)", (entry_id, "clicked", GLib.Variant("i", 0), 0)), None,
                           Gio.DBusCallFlags.NONE, 5000, None)


class FakeWatcher:
    def __init__(self):
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        self.items = []
        self.owned = None
        # Called with the registering bus name before the registration is answered, so it sees the
        # registering program as it is while it waits for that answer.
        self.on_register = None
        info = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML).interfaces[0]
        self.bus.register_object(WATCHER_PATH, info, self._on_call, self._on_get_property, None)
        Gio.bus_own_name_on_connection(self.bus, WATCHER_NAME, Gio.BusNameOwnerFlags.NONE,
                                       lambda *_: setattr(self, "owned", True),
                                       lambda *_: setattr(self, "owned", False))
        if not wait_until(lambda: self.owned is not None, 10) or not self.owned:
            raise RuntimeError("cannot own " + WATCHER_NAME)

    def _on_call(self, connection, sender, _path, _interface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            (service,) = params.unpack()
            # An item names either its object path (on the caller's connection) or a bus name.
            path = service if service.startswith("/") else "/StatusNotifierItem"
            bus_name = sender if service.startswith("/") else service
            if self.on_register is not None:
                self.on_register(bus_name)
            self.items.append(Item(connection, bus_name, path))
            connection.emit_signal(None, WATCHER_PATH, WATCHER_NAME, "StatusNotifierItemRegistered",
                                   GLib.Variant("(s)", (bus_name + path,)))
        invocation.return_value(None)

    def _on_get_property(self, _connection, _sender, _path, _interface, name):
        if name == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", [i.sender + i.path for i in self.items])
        if name == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        if name == "ProtocolVersion":
            return GLib.Variant("i", 0)
        return None

    def wait_for_item(self, timeout, pid=None):
        """The newest item, or with `pid` the newest of that process: other tests' trays on the same session
        bus register here too."""
        def mine():
            return [i for i in self.items if pid is None or self.owner_pid(i) == pid]
        wait_until(mine, timeout)
        found = mine()
        return found[-1] if found else None

    def owner_pid(self, item):
        try:
            reply = item.bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                       "GetConnectionUnixProcessID", GLib.Variant("(s)", (item.sender,)),
                                       GLib.VariantType("(u)"), Gio.DBusCallFlags.NONE, 5000, None)
            return reply.unpack()[0]
        except GLib.Error:
            return None  # gone already
