"""What a desktop shows of this machine: the tray's menu as a panel reads it over dbusmenu, and the window's
status header as assistive technology reads it. The keyring tests start it on their own session bus and
display, before the tray, with Debian's /usr/bin/python3 (python3-gi, gir1.2-atspi-2.0):

    desktop_view.py OUT

It prints "ready" once it stands in for the panel's watcher, reads the tray's pid on standard input, and
writes OUT once the menu has been refreshed (its work line names a ready agent) and the page has shown its
status, or once the limits ran out: a JSON object with every distinct menu in the order read ("menus", each
a list of [label, enabled], separators left out), the page's headline ("headline") and the texts of the
page ("texts").
"""

import json
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "desktop"))
import atspi_text  # noqa: E402
import sn_watcher  # noqa: E402

# Bounds on a stall, not on speed: a loaded machine starts the sanitized shell and WebKit slowly.
LIMIT = 180


def menu_labels(item):
    """[label, enabled] of the visible entries; dbusmenu doubles every underscore."""
    try:
        layout = item.layout()
    except Exception:  # the menu is being replaced
        return None
    return [[e["label"].replace("__", "_"), e["enabled"]] for e in layout
            if e["visible"] and e["type"] != "separator"]


def page_texts(app):
    texts = []
    for node in atspi_text.walk(app):
        try:
            iface = node.get_text_iface()
            text = iface.get_text(0, -1) if iface is not None else ""
        except Exception:
            continue
        if text:
            texts.append(text)
    return texts


def main():
    out = sys.argv[1]
    watcher = sn_watcher.FakeWatcher()
    print("ready", flush=True)
    pid = int(sys.stdin.readline())
    deadline = time.monotonic() + LIMIT
    menus = []

    item = watcher.wait_for_item(LIMIT, pid)

    def refreshed():
        labels = menu_labels(item) if item else None
        if labels and (not menus or menus[-1] != labels):
            menus.append(labels)
        return bool(menus) and len(menus[-1]) > 1 and menus[-1][1][0].startswith("Standing by")

    sn_watcher.wait_until(refreshed, max(deadline - time.monotonic(), 1), 0.1)

    headline = ""
    texts = []
    sn_watcher.wait_until(lambda: atspi_text.application(pid) is not None, max(deadline - time.monotonic(), 1), 0.2)
    app = atspi_text.application(pid)
    if app is not None:
        def shown():
            nonlocal headline
            refreshed()  # every menu until the page settles counts too
            heads = atspi_text.headings(app)
            headline = heads[0] if heads else ""
            return bool(headline) and not headline.startswith("Checking")

        sn_watcher.wait_until(shown, max(deadline - time.monotonic(), 1), 0.2)
        texts = page_texts(app)
    refreshed()
    with open(out, "w") as f:
        json.dump({"menus": menus, "headline": headline, "texts": texts}, f)


if __name__ == "__main__":
    main()
