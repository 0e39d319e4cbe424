#!/usr/bin/python3
"""Prints an HTML file to PDF with WebKitGTK's own print operation, the engine the counter pane
prints with, on a roll-sized sheet without margins.

    receipt-print-to-pdf.py PAGE.html OUT.pdf PAPER_WIDTH_MM [SHEET_HEIGHT_MM]

Needs a display (run under xvfb-run). Exits 0 once the PDF is written, 1 on any failure.
"""
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import GLib, Gtk, WebKit2  # noqa: E402

# Long enough for a receipt of many lines, so that a test receipt is one page.
DEFAULT_SHEET_HEIGHT_MM = 600.0
# The whole job normally takes a second; give up well before a test's own timeout.
GIVE_UP_AFTER_S = 30


def main() -> int:
    page, out, width = sys.argv[1], sys.argv[2], float(sys.argv[3])
    height = float(sys.argv[4]) if len(sys.argv) > 4 else DEFAULT_SHEET_HEIGHT_MM
    outcome = {"status": 1}

    window = Gtk.OffscreenWindow()
    view = WebKit2.WebView()
    window.add(view)
    window.show_all()

    def finish(status: int, message: str = "") -> None:
        if message:
            print(message, file=sys.stderr)
        outcome["status"] = status
        Gtk.main_quit()

    def start_print() -> bool:
        settings = Gtk.PrintSettings()
        settings.set_printer("Print to File")
        settings.set(Gtk.PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf")
        settings.set(Gtk.PRINT_SETTINGS_OUTPUT_URI, GLib.filename_to_uri(out, None))
        setup = Gtk.PageSetup()
        setup.set_paper_size(Gtk.PaperSize.new_custom("roll", "roll", width, height, Gtk.Unit.MM))
        for set_margin in (setup.set_top_margin, setup.set_bottom_margin, setup.set_left_margin, setup.set_right_margin):
            set_margin(0, Gtk.Unit.MM)
        operation = WebKit2.PrintOperation.new(view)
        operation.set_print_settings(settings)
        operation.set_page_setup(setup)
        operation.connect("finished", lambda _op: finish(0))
        operation.connect("failed", lambda _op, error: finish(1, f"printing failed: {error}"))
        operation.print_()
        return GLib.SOURCE_REMOVE

    def on_load(_view, event) -> None:
        if event == WebKit2.LoadEvent.FINISHED:
            # one more turn so that fonts and layout settle
            GLib.timeout_add(200, start_print)

    view.connect("load-changed", on_load)
    view.connect("load-failed", lambda _v, _e, uri, error: finish(1, f"could not load {uri}: {error}"))
    GLib.timeout_add_seconds(GIVE_UP_AFTER_S, lambda: finish(1, "printing took too long"))
    view.load_uri(GLib.filename_to_uri(page, None))
    Gtk.main()
    return outcome["status"]


if __name__ == "__main__":
    sys.exit(main())
