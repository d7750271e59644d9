#!/usr/bin/python3
"""A stand-in for the desktop portal's Screenshot interface, for the screen capture tests.

Usage: fake_portal.py accept|refuse FOLDER

Owns org.freedesktop.portal.Desktop on the session bus (DBUS_SESSION_BUS_ADDRESS) and prints
"ready" once it does. Each Screenshot(parent_window, options) call answers with the request
object path the portal's documentation derives from the caller's unique name and the
"handle_token" option, then sends that request's Response signal: with "accept", code 0 and the
"uri" of a 320x200 PNG written into FOLDER; with "refuse", code 1 (the person said no) and no
results. Every call's options are printed as one line "call {json}".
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


def main() -> int:
    mode, folder = sys.argv[1], sys.argv[2]
    bus = Gio.bus_get_sync(Gio.BusType.SESSION)

    def on_call(connection, sender, path, interface, method, parameters, invocation):
        _parent, options = parameters.unpack()
        print("call " + json.dumps(options, sort_keys=True), flush=True)
        token = options.get("handle_token", "t")
        handle = ("/org/freedesktop/portal/desktop/request/" + sender[1:].replace(".", "_") +
                  "/" + token)
        invocation.return_value(GLib.Variant("(o)", (handle,)))
        if mode == "accept":
            picture = GdkPixbuf.Pixbuf.new(GdkPixbuf.Colorspace.RGB, False, 8, 320, 200)
            picture.fill(0x336699FF)
            file = folder + "/Screenshot.png"
            picture.savev(file, "png", [], [])
            code, results = 0, {"uri": GLib.Variant("s", "file://" + file)}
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
