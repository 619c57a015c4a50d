"""The desktop program given 1024 descriptors, as systemd gives its units (soft 1024, a higher hard
limit), from a shell script: every process it starts, the window toolkit's own helper processes (WebKit's
web and network processes, which the program does not start itself) included, runs with 1024.

  child_limits.py PROGRAM
"""

import os
import resource
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from checks import check, failures  # noqa: E402
from desktop_run import Desktop  # noqa: E402

GIVEN = 1024
# A bound on a stall: WebKit's helpers start under ASan beside a full test run.
HELPERS_LIMIT = 120


def children_of():
    """Each live process's parent, by process id."""
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                parents[int(entry)] = int(stat.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            pass
    return parents


def descendants(pid):
    parents = children_of()
    found, todo = [], [pid]
    while todo:
        parent = todo.pop()
        for child, its_parent in parents.items():
            if its_parent == parent:
                found.append(child)
                todo.append(child)
    return found


def name_of(pid):
    try:
        with open(f"/proc/{pid}/comm") as comm:
            return comm.read().strip()
    except OSError:
        return "?"


def soft_descriptor_limit(pid):
    try:
        with open(f"/proc/{pid}/limits") as limits:
            for line in limits:
                if line.startswith("Max open files"):
                    return line.split()[3]
    except OSError:
        pass
    return None


def main():
    program = sys.argv[1]
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    if hard != resource.RLIM_INFINITY and hard <= GIVEN:
        print(f"skipped: the hard descriptor limit is {hard}")
        return 0
    with tempfile.TemporaryDirectory(prefix="quillory-child-limits-") as home:
        desktop = Desktop("/bin/sh", home, args=["-c", f'ulimit -Sn {GIVEN} && exec "$0"', program])
        try:
            if not check(desktop.wait_for_line(r"IPC listening on", HELPERS_LIMIT) is not None,
                         f"the program starts: {desktop.output()[-5:]}"):
                return 1
            deadline = time.monotonic() + HELPERS_LIMIT
            helpers = []
            while time.monotonic() < deadline:
                helpers = [p for p in descendants(desktop.process.pid) if name_of(p).startswith("WebKit")]
                if any(name_of(p).startswith("WebKitWebProc") for p in helpers):
                    break
                time.sleep(0.2)
            check(any(name_of(p).startswith("WebKitWebProc") for p in helpers),
                  f"WebKit's web process starts: {desktop.output()[-5:]}")
            own = soft_descriptor_limit(desktop.process.pid)
            check(own == str(GIVEN), f"the program runs with the {GIVEN} descriptors it was given ({own})")
            for pid in descendants(desktop.process.pid):
                limit = soft_descriptor_limit(pid)
                if limit is not None:
                    check(limit == str(GIVEN), f"{name_of(pid)} ({pid}) runs with {GIVEN} descriptors ({limit})")
        finally:
            desktop.stop()
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
