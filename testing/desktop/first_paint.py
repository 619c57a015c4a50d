"""Watches a virtual display while quillory-desktop starts: when its window first shows, in which colours,
and when the page has painted itself (its sidebar in --paper-deep, a colour only the page draws). The
screen is read as a grid of points every few milliseconds; a point that differs from the empty screen
belongs to the window. Needs Debian's /usr/bin/python3 with gi (gir1.2-gtk-3.0) on the display."""

import time

import gi

gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib  # noqa: E402

STEP = 16  # px between grid points
TOLERANCE = 3  # per channel


def near(a, b):
    return all(abs(a[c] - b[c]) <= TOLERANCE for c in range(3))


class Screen:
    def __init__(self):
        Gdk.init([])
        self.root = Gdk.get_default_root_window()
        self.width, self.height = self.root.get_width(), self.root.get_height()

    def grab(self):
        return Gdk.pixbuf_get_from_window(self.root, 0, 0, self.width, self.height)

    def points(self, pixbuf):
        """The grid's colours: {(x, y): (r, g, b)}."""
        data = pixbuf.get_pixels()
        stride, channels = pixbuf.get_rowstride(), pixbuf.get_n_channels()
        out = {}
        for y in range(STEP // 2, self.height, STEP):
            row = y * stride
            for x in range(STEP // 2, self.width, STEP):
                i = row + x * channels
                out[(x, y)] = (data[i], data[i + 1], data[i + 2])
        return out


class Watch:
    """One start seen from the screen. `shown_at` and `painted_at` are seconds after `started_at`;
    `colours` counts the colours of the window's points in the frames before the page painted."""

    def __init__(self, screen, sidebar):
        self.screen = screen
        self.sidebar = sidebar
        self.empty = screen.points(screen.grab())
        self.shown_at = None
        self.painted_at = None
        self.colours = {}
        self.first = None  # the colours of the window's first frame

    def run(self, started_at, timeout, alive=lambda: True):
        deadline = time.monotonic() + timeout
        context = GLib.MainContext.default()
        while time.monotonic() < deadline and alive():
            # The session's other parties (the status-notifier watcher) answer on this thread's loop.
            while context.pending():
                context.iteration(False)
            shot = self.screen.grab()
            at = time.monotonic() - started_at
            points = self.screen.points(shot)
            changed = {p: c for p, c in points.items() if c != self.empty[p]}
            if len(changed) < 16:
                continue
            if self.shown_at is None:
                self.shown_at = at
                self.first = self._count(changed.values())
            xs = [p[0] for p in changed]
            ys = [p[1] for p in changed]
            # The sidebar: the window's left strip, between the tabs and the foot.
            left, top, bottom = min(xs), min(ys), max(ys)
            strip = [c for (x, y), c in changed.items()
                     if left <= x <= left + 96 and top + (bottom - top) * 2 // 5 <= y <= top + (bottom - top) * 4 // 5]
            if strip and sum(near(c, self.sidebar) for c in strip) >= len(strip) * 0.6:
                self.painted_at = at
                return True
            for colour, n in self._count(changed.values()).items():
                self.colours[colour] = self.colours.get(colour, 0) + n
        return False

    @staticmethod
    def _count(colours):
        out = {}
        for c in colours:
            out[c] = out.get(c, 0) + 1
        return out

    def strays(self, paper):
        """The colours other than `paper` that the window showed before its page painted, most seen first."""
        return sorted(((n, c) for c, n in self.colours.items() if not near(c, paper)), reverse=True)


def hex_colour(c):
    return "#%02x%02x%02x" % tuple(c)
