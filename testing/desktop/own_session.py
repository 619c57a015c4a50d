"""Runs a command on a virtual display and a D-Bus session of its own, and ends with its status.

  own_session.py COMMAND [ARG...]

Xvfb picks a free display number itself and tells it (-displayfd), so tests that start side by side never
race for one as `xvfb-run -a` does; and what a test takes on its session bus (the status-notifier watcher a
panel owns, the accessibility bus, the tray items that register) is its own whatever runs beside it.
"""

import ctypes
import os
import select
import signal
import subprocess
import sys
import time

SCREEN = "1280x1024x24"
START_LIMIT = 60  # seconds for Xvfb to name its display: a bound on a stall
STOP_LIMIT = 10


def die_with_this_script():
    # A test killed at its time limit takes its display with it.
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


def start_display():
    """The Xvfb process and its display number, or (process, None) when it named none in time."""
    read_end, write_end = os.pipe()
    # -noreset: otherwise the server resets whenever its last client goes, and a program connecting
    # meanwhile cannot open the display.
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-noreset", "-nolisten", "tcp",
                             "-screen", "0", SCREEN],
                            pass_fds=(write_end,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, preexec_fn=die_with_this_script)
    os.close(write_end)
    said = b""
    deadline = time.monotonic() + START_LIMIT
    while not said.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([read_end], [], [], left)[0]:
            break
        chunk = os.read(read_end, 16)
        if not chunk:
            break
        said += chunk
    os.close(read_end)
    number = said.strip().decode("ascii", "replace")
    return xvfb, number if said.endswith(b"\n") and number.isdigit() else None


def stop(process):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(STOP_LIMIT)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def main():
    if len(sys.argv) < 2:
        print("usage: own_session.py COMMAND [ARG...]", file=sys.stderr)
        return 2
    xvfb, number = start_display()
    try:
        if number is None:
            print("own_session.py: Xvfb named no display (is the xvfb package installed?)", file=sys.stderr)
            return 1
        env = {**os.environ, "DISPLAY": ":" + number}
        env.pop("XAUTHORITY", None)
        status = subprocess.call(["dbus-run-session", "--", *sys.argv[1:]], env=env)
        return status if status >= 0 else 128 - status
    finally:
        stop(xvfb)


if __name__ == "__main__":
    sys.exit(main())
