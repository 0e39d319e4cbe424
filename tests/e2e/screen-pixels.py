#!/usr/bin/python3
"""Prints the colour of screen pixels of the X display in $DISPLAY, one "x,y #rrggbb" line each.

End-to-end tests use it to look at what WebDriver cannot: the back-office pane is a second web
view in the counter's window, outside the driven page. Arguments: "x,y" pairs in screen pixels.
"""
import sys

import gi

gi.require_version("Gdk", "3.0")
from gi.repository import Gdk  # noqa: E402


def main(points: list[str]) -> int:
    root = Gdk.get_default_root_window()
    if root is None:
        print("no display", file=sys.stderr)
        return 1
    for point in points:
        x, y = (int(v) for v in point.split(","))
        pixbuf = Gdk.pixbuf_get_from_window(root, x, y, 1, 1)
        if pixbuf is None:
            print(f"{x},{y} outside the screen", file=sys.stderr)
            return 1
        r, g, b = pixbuf.get_pixels()[:3]
        print(f"{x},{y} #{r:02x}{g:02x}{b:02x}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
