"""Reads what an application shows through the accessibility bus (AT-SPI): its windows by title and the
text of the page inside. Run with Debian's /usr/bin/python3 (python3-gi, gir1.2-atspi-2.0)."""

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

Atspi.init()


def _children(node):
    try:
        count = node.get_child_count()
    except Exception:  # an object that went away while it was read
        return []
    out = []
    for i in range(count):
        try:
            child = node.get_child_at_index(i)
        except Exception:
            child = None
        if child is not None:
            out.append(child)
    return out


def application(pid):
    desktop = Atspi.get_desktop(0)
    for app in _children(desktop):
        try:
            if app.get_process_id() == pid:
                return app
        except Exception:
            continue
    return None


def frame_titles(app):
    titles = []
    for child in _children(app):
        try:
            if child.get_role() in (Atspi.Role.FRAME, Atspi.Role.WINDOW):
                titles.append(child.get_name())
        except Exception:
            continue
    return titles


def walk(node, limit=4000):
    """The node and those below it, in tree order, at most `limit` of them."""
    stack = [node]
    seen = 0
    while stack and seen < limit:
        node = stack.pop()
        seen += 1
        yield node
        stack.extend(reversed(_children(node)))


def headings(app, limit=4000):
    """The names and texts of the headings below the application, in tree order."""
    found = []
    for node in walk(app, limit):
        try:
            if node.get_role() == Atspi.Role.HEADING:
                text = node.get_name() or ""
                if not text:
                    iface = node.get_text_iface()
                    if iface is not None:
                        text = iface.get_text(0, -1)
                found.append(text)
        except Exception:
            pass
    return found
