#!/usr/bin/python3
"""A file manager on a private session bus of its own, for the download_show test.

Starts dbus-daemon, owns org.freedesktop.FileManager1 on it and prints the bus address once the
name is held; then prints one line per ShowItems call: "ShowItems <uri> <uri>...". It runs until
it is killed; the bus daemon is in its process group and goes with it."""
import subprocess
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

INTERFACE = """
<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems">
      <arg type="as" name="URIs" direction="in"/>
      <arg type="s" name="StartupId" direction="in"/>
    </method>
  </interface>
</node>
"""


def main():
    daemon = subprocess.Popen(
        ["dbus-daemon", "--session", "--nofork", "--print-address=1"],
        stdout=subprocess.PIPE, text=True)
    address = daemon.stdout.readline().strip()
    flags = (Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
             | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION)
    bus = Gio.DBusConnection.new_for_address_sync(address, flags, None, None)

    def on_call(_bus, _sender, _path, _interface, method, parameters, invocation):
        uris, _startup = parameters.unpack()
        # The answer goes first: once the test has read the line, the caller is not left
        # waiting on a bus that the test is about to take down.
        invocation.return_value(None)
        bus.flush_sync(None)
        print(method + " " + " ".join(uris), flush=True)

    info = Gio.DBusNodeInfo.new_for_xml(INTERFACE).interfaces[0]
    bus.register_object("/org/freedesktop/FileManager1", info, on_call, None, None)
    Gio.bus_own_name_on_connection(
        bus, "org.freedesktop.FileManager1", Gio.BusNameOwnerFlags.NONE,
        lambda *_: print(address, flush=True), lambda *_: sys.exit("name not acquired"))
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
