"""Time from starting quillory-desktop to its tray item registering with the status-notifier watcher, for
one or more builds run by run interleaved (so that a busy moment of the machine hits them alike); prints
each time and each build's median side by side, and fails when the first build's median is over the
target.

  desktop_start.py RUNS TARGET_SECONDS NAME=PROGRAM [NAME=PROGRAM ...]

Run inside a D-Bus session and on a display (desktop_start.sh sets both up)."""

import os
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testing", "desktop"))

import desktop_run  # noqa: E402
import sn_watcher  # noqa: E402


def one_start(program, home, watcher):
    """Seconds from exec to the tray item, or None; the program is quit from its tray menu after."""
    watcher.items.clear()
    desktop = desktop_run.Desktop(program, home)
    try:
        item = watcher.wait_for_item(30)
        if item is None:
            print("\n".join(desktop.output()), file=sys.stderr)
            return None
        elapsed = item.registered_at - desktop.started_at
        try:
            quit_entry = next((e for e in item.layout() if e["label"] == "Quit Quillory Desktop"), None)
            if quit_entry is not None:
                item.click(quit_entry["id"])
            desktop.process.wait(20)
        except Exception as error:  # a busy program that does not answer in time is killed below
            print(f"quit from the tray failed: {error}", file=sys.stderr)
        return elapsed
    finally:
        desktop.stop()


def main():
    runs, target = int(sys.argv[1]), float(sys.argv[2])
    builds = [arg.split("=", 1) for arg in sys.argv[3:]]
    watcher = sn_watcher.FakeWatcher()
    times = {name: [] for name, _ in builds}
    for i in range(runs):
        line = []
        for name, program in builds:
            # A fresh home each time: a first start, which opens the Agents window.
            with tempfile.TemporaryDirectory(prefix="desktop-start-") as home:
                elapsed = one_start(program, home, watcher)
            if elapsed is None:
                print(f"run {i + 1}, {name}: no tray item within 30 s", file=sys.stderr)
                return 2
            times[name].append(elapsed)
            line.append(f"{name} {elapsed:.3f} s")
        print(f"run {i + 1}: " + ", ".join(line), flush=True)
    medians = {name: statistics.median(values) for name, values in times.items()}
    print(f"median over {runs} runs: " + ", ".join(f"{name} {m:.3f} s" for name, m in medians.items()))
    first = builds[0][0]
    print(f"target for {first}: ≤ {target} s")
    return 0 if medians[first] <= target else 1


if __name__ == "__main__":
    sys.exit(main())
