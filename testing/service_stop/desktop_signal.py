"""The window shell under a service manager's signals: with the stop signals blocked in every thread from
the start of main, the toolkit's own signal watch still gets SIGTERM, SIGINT and SIGHUP (through the
process's one signal watcher) and the shell quits as from the tray's Quit.

    desktop_signal.py QUILLORY_DESKTOP
"""

import os
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "desktop"))
from desktop_run import Desktop  # noqa: E402

STOP_BITS = (1 << (signal.SIGTERM - 1)) | (1 << (signal.SIGINT - 1)) | (1 << (signal.SIGHUP - 1))
# A bound on a stall, not on speed: the quit takes seconds, but with a full test run beside it (Chromium
# pages, WebKit's helper processes starting under ASan) the window's first load can hold the loop long.
QUIT_LIMIT = 120


def blocked_masks(pid):
    masks = {}
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/status") as status:
                for line in status:
                    if line.startswith("SigBlk:"):
                        masks[task] = int(line.split()[1], 16)
        except FileNotFoundError:
            pass
    return masks


def thread_states(pid):
    """Name, state and kernel wait of each thread of a process that did not end, for the failure message."""
    states = []
    for task in sorted(os.listdir(f"/proc/{pid}/task"), key=int):
        try:
            with open(f"/proc/{pid}/task/{task}/stat") as stat:
                head, tail = stat.read().rsplit(")", 1)
            with open(f"/proc/{pid}/task/{task}/wchan") as wchan:
                states.append(f"{head.split(' (', 1)[1]}:{tail.split()[0]}:{wchan.read().strip() or '-'}")
        except OSError:
            pass
    return " ".join(states)


def main():
    program = sys.argv[1]
    failures = []
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        with tempfile.TemporaryDirectory(prefix="quillory-desktop-signal-") as home:
            desktop = Desktop(program, home)
            try:
                if desktop.wait_for_line(r"IPC listening on", 120) is None:
                    failures.append(f"{sig.name}: the shell did not start: {desktop.output()[-5:]}")
                    continue
                # The watcher shows them open while it waits in sigwaitinfo; every other thread blocks them.
                takers = [t for t, m in blocked_masks(desktop.process.pid).items() if m & STOP_BITS != STOP_BITS]
                if len(takers) != 1:
                    failures.append(f"{sig.name}: threads {takers} take the stop signals, not one watcher")
                sent = time.monotonic()
                desktop.process.send_signal(sig)
                try:
                    code = desktop.process.wait(QUIT_LIMIT)
                except subprocess.TimeoutExpired:
                    code = None
                    failures.append(f"{sig.name}: still running {QUIT_LIMIT} s after the signal, threads: "
                                    f"{thread_states(desktop.process.pid)}")
                print(f"{sig.name}: started in {sent - desktop.started_at:.1f} s, "
                      f"ended {time.monotonic() - sent:.1f} s after the signal")
                if code != 0:
                    failures.append(f"{sig.name}: ended with {code}, not 0: {desktop.output()[-5:]}")
                if os.path.exists(desktop.lock_file()):
                    failures.append(f"{sig.name}: daemon.lock is left behind")
            finally:
                desktop.stop()
    for failure in failures:
        print("FAIL:", failure)
    print("ok" if not failures else f"{len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
