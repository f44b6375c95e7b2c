#!/usr/bin/python3
"""A native Wayland window of one known colour for tests/desktop/wayland.py: GTK 3 on GDK's Wayland
backend, maximised, painted COLOUR (given as "#rrggbb") by its style, titled "Colour". Prints "ready"
once it is shown. Runs until terminated. Needs Debian's python3-gi.
"""

import os
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

window = Gtk.Window(title="Colour")
window.set_default_size(900, 600)
css = Gtk.CssProvider()
css.load_from_data(("window { background: %s; }" % sys.argv[1]).encode())
Gtk.StyleContext.add_provider_for_screen(Gdk.Screen.get_default(), css, Gtk.STYLE_PROVIDER_PRIORITY_APPLICATION)


def mapped(*_):
    # Painted by the next frame; a little later is safely so.
    GLib.timeout_add(300, lambda: print("ready", flush=True) and False)
    return False


window.connect("map-event", mapped)
window.connect("destroy", Gtk.main_quit)
assert os.environ.get("GDK_BACKEND") == "wayland"
window.maximize()
window.show_all()
Gtk.main()
