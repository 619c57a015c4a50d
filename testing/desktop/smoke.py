"""The desktop program end to end on a virtual display: its local service, its tray item and menu as a
panel reads them over D-Bus, its window and page as assistive technology reads them, and a clean quit
from the tray. Run under own_session.py (a display and a D-Bus session of its own), with Debian's
/usr/bin/python3.

  smoke.py PROGRAM FAKE_CLOUD
"""

import os
import re
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import atspi_text  # noqa: E402
from checks import check, failures  # noqa: E402
import desktop_run  # noqa: E402
import sn_watcher  # noqa: E402

HEADLINE_SIGNED_OUT = "Connect this computer to Quillory"
HEADLINE_LOADING = "Checking this computer…"

def menu_labels(item):
    """(label, enabled) of the visible entries, separators left out. dbusmenu doubles every underscore."""
    return [(e["label"].replace("__", "_"), e["enabled"]) for e in item.layout()
            if e["visible"] and e["type"] != "separator"]


def main():
    program, fake_cloud = sys.argv[1], sys.argv[2]
    watcher = sn_watcher.FakeWatcher()
    with tempfile.TemporaryDirectory(prefix="desktop-smoke-") as home:
        downloads = os.path.join(home, "downloads")
        os.makedirs(downloads)
        # The stand-in serves the update feeds on a port of its own, named to the program (test builds only).
        cloud = subprocess.Popen([fake_cloud, "--downloads", downloads], stdout=subprocess.PIPE, text=True)
        feed_base = f"http://127.0.0.1:{cloud.stdout.readline().strip()}/downloads/desktop"
        browser_log = os.path.join(home, "browser.log")
        shim = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "shims", "browser-log")
        desktop = desktop_run.Desktop(program, home, {"BROWSER": shim, "QUILLORY_BROWSER_LOG": browser_log,
                                                      "QUILLORY_TEST_FEED_BASE": feed_base})
        try:
            run(desktop, watcher)
        finally:
            desktop.stop()
            cloud.terminate()
            cloud.wait()
            print("---- quillory-desktop said:")
            for line in desktop.output():
                print("  " + line)
    if failures:
        print(f"{len(failures)} check(s) failed")
        return 1
    return 0


def run(desktop, watcher):
    listening = desktop.wait_for_line(desktop_run.LISTENING.pattern, 60)
    if not check(listening is not None, "prints \"IPC listening on http://127.0.0.1:{port}\""):
        return
    check(int(listening.group(1)) > 0, "the local service is on a real port")
    check(os.path.exists(desktop.lock_file()), "daemon.lock is held while running")

    item = watcher.wait_for_item(60, desktop.process.pid)
    if not check(item is not None, "the tray item registers with the status-notifier watcher"):
        return
    props = item.properties()
    check(props.get("Id") == "app.quillory.desktop", "tray item id app.quillory.desktop")
    check(props.get("Title") == "Quillory Desktop", "tray item title \"Quillory Desktop\"")
    icon = os.path.join(props.get("IconThemePath", ""), props.get("IconName", "") + ".svg")
    check(icon.startswith(desktop.state) and os.path.isfile(icon), "the icon lies in the state directory")

    account = re.compile(r"^Open [a-z0-9.-]+…$")
    expected = [
        (HEADLINE_SIGNED_OUT, False),
        ("No agent ready — open Agents…", False),
        ("Sign in to Quillory", True),
        ("Open Quillory Agents…", True),
        ("Settings…", True),
        None,  # "Open {host}…"
        ("Quit Quillory Desktop", True),
    ]

    def menu_matches():
        labels = menu_labels(item)
        if len(labels) != len(expected):
            return False
        return all(account.match(got[0]) and got[1] if want is None else got == want
                   for got, want in zip(labels, expected))

    sn_watcher.wait_until(menu_matches, 30, 0.1)
    labels = menu_labels(item)
    check(menu_matches(), "tray menu of a signed-out machine: " + repr(labels))

    app = None
    sn_watcher.wait_until(lambda: atspi_text.application(desktop.process.pid) is not None, 60, 0.2)
    app = atspi_text.application(desktop.process.pid)
    if check(app is not None, "the program is on the accessibility bus"):
        seen = []

        def headline_is_final():
            heads = atspi_text.headings(app)
            if heads and (not seen or seen[-1] != heads[0]):
                seen.append(heads[0])
            return bool(heads) and heads[0] == HEADLINE_SIGNED_OUT

        check(sn_watcher.wait_until(lambda: "Quillory Agents" in atspi_text.frame_titles(app), 60, 0.2),
              "window \"Quillory Agents\" is shown")
        sn_watcher.wait_until(headline_is_final, 60, 0.05)
        check(bool(seen) and seen[-1] == HEADLINE_SIGNED_OUT and set(seen) <= {HEADLINE_LOADING, HEADLINE_SIGNED_OUT},
              "page headline " + " then ".join(repr(s) for s in seen))

    quit_entry = next((e for e in item.layout() if e["label"] == "Quit Quillory Desktop"), None)
    if not check(quit_entry is not None, "the menu has a Quit entry"):
        return
    item.click(quit_entry["id"])
    try:
        code = desktop.process.wait(20)
    except subprocess.TimeoutExpired:
        code = None
    check(code == 0, f"Quit ends the program with status 0 (got {code})")
    check(not os.path.exists(desktop.lock_file()), "daemon.lock is removed")
    check(not any("runtime error" in line or "ERROR: AddressSanitizer" in line for line in desktop.output()),
          "no sanitizer report")


if __name__ == "__main__":
    sys.exit(main())
