"""A panel for one tray: stands in as the session's StatusNotifierWatcher, so that the tray's item
registers with it, and clicks an entry of the item's menu when told, as a user does. Run with Debian's
/usr/bin/python3 (python3-gi) on the test's own session bus:

    tray_click.py

It prints "ready" once it owns the watcher's name, reads the tray's pid on the first line of standard
input and the label of the entry to click on the next, prints "clicked" once the click is answered (or
"no item" or "no entry" with what it saw) and ends. An input that ends early ends it without a click.
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "desktop"))
import sn_watcher  # noqa: E402

# Bounds on a stall, not on speed: a loaded machine starts the sanitized shell slowly.
LIMIT = 180


def say(text):
    print(text, flush=True)


def main():
    watcher = sn_watcher.FakeWatcher()
    say("ready")
    pid = sys.stdin.readline().strip()
    label = sys.stdin.readline().rstrip("\n")
    if not pid or not label:
        return 0
    item = watcher.wait_for_item(LIMIT, int(pid))
    if item is None:
        say("no item")
        return 1
    found = {}

    def present():
        found["entry"] = next((e for e in item.layout() if e["label"].replace("__", "_") == label), None)
        return found["entry"] is not None

    if not sn_watcher.wait_until(present, LIMIT, 0.2):
        say(f"no entry: {[e['label'] for e in item.layout()]}")
        return 1
    item.click(found["entry"]["id"])
    say("clicked")
    return 0


if __name__ == "__main__":
    sys.exit(main())
