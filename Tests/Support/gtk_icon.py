#!/usr/bin/env python3
"""Draws a tray icon as a GTK panel does: the name looked up through GTK's icon theme in the
folder the item gives as IconThemePath (the panel's own theme after it), loaded at a size,
recoloured as a symbolic icon with the panel's text colour where the panel does so.
    gtk_icon.py THEME_PATH NAME SIZE plain|recolour FOREGROUND OUTPUT
Prints the file the name resolved to and writes the image to OUTPUT as RGBA bytes."""

import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GdkPixbuf, Gtk  # noqa: E402


def main(path, name, size, mode, foreground, output):
    theme = Gtk.IconTheme.new()
    theme.prepend_search_path(path)
    info = theme.lookup_icon(name, size, Gtk.IconLookupFlags.FORCE_SIZE)
    if info is None:
        sys.exit("not found: " + name)
    if mode == "recolour":
        colour = Gdk.RGBA()
        colour.parse(foreground)
        pixbuf, _ = info.load_symbolic(colour, None, None, None)
    else:
        pixbuf = info.load_icon()
    if not pixbuf.get_has_alpha():
        pixbuf = pixbuf.add_alpha(False, 0, 0, 0)
    rows = pixbuf.get_pixels()
    stride = pixbuf.get_rowstride()
    with open(output, "wb") as out:
        for y in range(pixbuf.get_height()):
            out.write(rows[y * stride:y * stride + pixbuf.get_width() * 4])
    print(info.get_filename())
    print("%d %d" % (pixbuf.get_width(), pixbuf.get_height()))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5], sys.argv[6])
