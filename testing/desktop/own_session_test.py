"""own_session.py, as the tests on a display rely on it: several started at once each get a display and a
session bus of their own (each takes the panel's watcher name on its bus while the others hold theirs), the
command's status comes back, and each display is gone once its command ends.

  own_session_test.py
"""

import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from checks import check, failures  # noqa: E402
from sn_watcher import wait_until  # noqa: E402

OWN_SESSION = os.path.join(os.path.dirname(os.path.abspath(__file__)), "own_session.py")
PYTHON = "/usr/bin/python3"
AT_ONCE = 4
LIMIT = 60

# Takes the watcher name on its session bus and reports the reply with its display's geometry, then holds
# the name until told to let go, so that all of them hold it at the same time.
PROBE = r"""
import os, subprocess, sys, time
from gi.repository import Gio, GLib
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
reply = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                      GLib.Variant("(su)", ("org.kde.StatusNotifierWatcher", 4)), None,
                      Gio.DBusCallFlags.NONE, 5000, None).unpack()[0]
geometry = subprocess.run(["xdotool", "getdisplaygeometry"], capture_output=True, text=True,
                          timeout=20).stdout
print(f"{os.environ['DISPLAY']} {reply} {geometry.strip()}", flush=True)
deadline = time.monotonic() + 60
while not os.path.exists(sys.argv[1]) and time.monotonic() < deadline:
    time.sleep(0.05)
"""


def main():
    with tempfile.TemporaryDirectory() as scratch:
        release = os.path.join(scratch, "release")
        runs = [subprocess.Popen([PYTHON, OWN_SESSION, PYTHON, "-c", PROBE, release], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True) for _ in range(AT_ONCE)]
        lines = [run.stdout.readline().split() for run in runs]
        open(release, "w").close()
        for run in runs:
            try:
                run.wait(LIMIT)
            except subprocess.TimeoutExpired:
                run.kill()
                run.wait()
            said = run.stderr.read()
            check(run.returncode == 0,
                  f"a probe ended with {run.returncode}" + (f": {said!r}" if run.returncode else ""))
        displays = [line[0] if line else None for line in lines]
        check(None not in displays and len(set(displays)) == AT_ONCE, f"a display each: {displays}")
        # 1: DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER, on every bus at once.
        check([line[1:] for line in lines] == [["1", "1280", "1024"]] * AT_ONCE,
              f"each took the watcher name on a bus of its own, on a 1280x1024 screen: {lines}")
        for display in filter(None, displays):
            lock = f"/tmp/.X{display.lstrip(':')}-lock"
            check(wait_until(lambda: not os.path.exists(lock), LIMIT, 0.05),
                  f"display {display} ended with its command")

    for status in (0, 7):
        ran = subprocess.run([PYTHON, OWN_SESSION, "sh", "-c", f"exit {status}"], capture_output=True,
                             timeout=LIMIT)
        check(ran.returncode == status, f"status {status} came back as {ran.returncode}"
              + (f": {ran.stderr!r}" if ran.returncode != status else ""))
    usage = subprocess.run([PYTHON, OWN_SESSION], capture_output=True, text=True, timeout=LIMIT)
    check(usage.returncode == 2 and usage.stderr.startswith("usage: "), f"no command: {usage.stderr!r}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
