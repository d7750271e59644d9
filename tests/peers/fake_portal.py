#!/usr/bin/python3
"""A stand-in for the desktop portal's Screenshot interface, for the screen capture tests.

Usage: fake_portal.py accept|refuse|forged_first FOLDER

Owns org.freedesktop.portal.Desktop on the session bus (DBUS_SESSION_BUS_ADDRESS) and prints
"ready" once it does. Each Screenshot(parent_window, options) call answers with the request
object path the portal's documentation derives from the caller's unique name and the
"handle_token" option, then sends that request's Response signal: with "accept", code 0 and the
"uri" of a 320x200 PNG written into FOLDER; with "refuse", code 1 (the person said no) and no
results; with "forged_first", another connection to the bus (not the portal) first sends the
caller a Response of its own for the same request, code 0 with the "uri" of a 640x480 PNG, and
then the portal answers as with "accept". Every call's options are printed as one line
"call {json}".
"""
import json
import sys

import gi

gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf, Gio, GLib  # noqa: E402

INTERFACE = """
<node>
  <interface name="org.freedesktop.portal.Screenshot">
    <method name="Screenshot">
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
  </interface>
</node>
"""


def picture_uri(folder: str, name: str, width: int, height: int) -> str:
    picture = GdkPixbuf.Pixbuf.new(GdkPixbuf.Colorspace.RGB, False, 8, width, height)
    picture.fill(0x336699FF)
    file = folder + "/" + name
    picture.savev(file, "png", [], [])
    return "file://" + file


def main() -> int:
    mode, folder = sys.argv[1], sys.argv[2]
    bus = Gio.bus_get_sync(Gio.BusType.SESSION)
    stranger = Gio.DBusConnection.new_for_address_sync(
        Gio.dbus_address_get_for_bus_sync(Gio.BusType.SESSION, None),
        Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT |
        Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)

    def on_call(connection, sender, path, interface, method, parameters, invocation):
        _parent, options = parameters.unpack()
        print("call " + json.dumps(options, sort_keys=True), flush=True)
        token = options.get("handle_token", "t")
        handle = ("/org/freedesktop/portal/desktop/request/" + sender[1:].replace(".", "_") +
                  "/" + token)
        if mode == "forged_first":
            forged = {"uri": GLib.Variant("s", picture_uri(folder, "Forged.png", 640, 480))}
            stranger.emit_signal(sender, handle, "org.freedesktop.portal.Request", "Response",
                                 GLib.Variant("(ua{sv})", (0, forged)))
            stranger.flush_sync(None)
        invocation.return_value(GLib.Variant("(o)", (handle,)))
        if mode in ("accept", "forged_first"):
            uri = picture_uri(folder, "Screenshot.png", 320, 200)
            code, results = 0, {"uri": GLib.Variant("s", uri)}
        else:
            code, results = 1, {}
        connection.emit_signal(sender, handle, "org.freedesktop.portal.Request", "Response",
                               GLib.Variant("(ua{sv})", (code, results)))

    node = Gio.DBusNodeInfo.new_for_xml(INTERFACE)
    bus.register_object("/org/freedesktop/portal/desktop", node.interfaces[0], on_call)
    Gio.bus_own_name_on_connection(bus, "org.freedesktop.portal.Desktop",
                                   Gio.BusNameOwnerFlags.NONE,
                                   lambda *_: print("ready", flush=True), None)
    GLib.MainLoop().run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
