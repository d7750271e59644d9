#!/usr/bin/python3
"""A small window that other programs can drag from, as a file manager or an editor would, for
the window tests' drops (run by test_window.py inside the test's X server).

  drag_source.py PATH...        offers the paths as a text/uri-list; title "qv-drag-source"
  drag_source.py --text TEXT    offers plain text only; title "qv-text-source"

Dragging from anywhere inside the window offers its content. It prints "ready" once shown and
runs until killed.
"""
import os
import sys

import gi

# GDK reads the program's arguments when it loads and refuses names that are not UTF-8; ours
# are not for GDK, so they are taken away first.
ARGUMENTS = sys.argv[1:]
del sys.argv[1:]

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gdk, Gtk  # noqa: E402


def main():
    text_only = ARGUMENTS[:1] == ["--text"]
    window = Gtk.Window(title="qv-text-source" if text_only else "qv-drag-source")
    window.set_default_size(240, 240)
    area = Gtk.EventBox()
    area.add(Gtk.Label(label="drag from here"))
    area.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [], Gdk.DragAction.COPY)
    if text_only:
        text = " ".join(ARGUMENTS[1:])
        area.drag_source_add_text_targets()
        area.connect("drag-data-get", lambda _w, _c, selection, _i, _t: selection.set_text(text, -1))
    else:
        # The bytes of each name, also of one that is not UTF-8.
        uris = [GLib.filename_to_uri(os.fsencode(path), None) for path in ARGUMENTS]
        area.drag_source_add_uri_targets()
        area.connect("drag-data-get", lambda _w, _c, selection, _i, _t: selection.set_uris(uris))
    window.add(area)
    window.connect("destroy", Gtk.main_quit)
    window.show_all()
    GLib.idle_add(lambda: print("ready", flush=True) and False)
    Gtk.main()


if __name__ == "__main__":
    main()
