"""Times from starting quillory-desktop to its tray item registering with the status-notifier watcher, to
its window's first frame on screen, and to the page's first paint (the sidebar in the page's own colour),
for one or more builds run by run interleaved (so that a busy moment of the machine hits them alike);
prints each time and each build's medians side by side, and fails when the first build's median time to
the tray item is over the target. The screen is read every few tens of milliseconds, which bounds how
finely the three are told apart.

  desktop_start.py RUNS TARGET_SECONDS NAME=PROGRAM [NAME=PROGRAM ...]

Run inside a D-Bus session and on a display (desktop_start.sh sets both up)."""

import os
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testing", "desktop"))

import desktop_run  # noqa: E402
import first_paint  # noqa: E402
import sn_watcher  # noqa: E402

# The page's sidebar (--paper-deep, light appearance): only the page paints it.
SIDEBAR = (0xEF, 0xEA, 0xE0)
KINDS = ("tray", "shown", "painted")


def one_start(program, home, watcher, screen):
    """Seconds from exec to the tray item, the window's first frame and the page's first paint, or None;
    the program is quit from its tray menu after."""
    watcher.items.clear()
    watch = first_paint.Watch(screen, SIDEBAR)
    desktop = desktop_run.Desktop(program, home)
    try:
        watch.run(desktop.started_at, 30, lambda: desktop.process.poll() is None)
        item = watcher.wait_for_item(30)
        if item is None or watch.painted_at is None:
            print("\n".join(desktop.output()), file=sys.stderr)
            return None
        elapsed = {"tray": item.registered_at - desktop.started_at, "shown": watch.shown_at,
                   "painted": watch.painted_at}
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
    screen = first_paint.Screen()
    times = {name: {kind: [] for kind in KINDS} for name, _ in builds}
    for i in range(runs):
        line = []
        for name, program in builds:
            # A fresh home each time: a first start, which opens the Agents window.
            with tempfile.TemporaryDirectory(prefix="desktop-start-") as home:
                elapsed = one_start(program, home, watcher, screen)
            if elapsed is None:
                print(f"run {i + 1}, {name}: no tray item or no painted page within 30 s", file=sys.stderr)
                return 2
            for kind in KINDS:
                times[name][kind].append(elapsed[kind])
            line.append(f"{name} " + " ".join(f"{kind} {elapsed[kind]:.3f}" for kind in KINDS))
        print(f"run {i + 1} (s): " + "; ".join(line), flush=True)
    medians = {name: {kind: statistics.median(v) for kind, v in kinds.items()} for name, kinds in times.items()}
    for name, kinds in medians.items():
        spread = {kind: (min(times[name][kind]), max(times[name][kind])) for kind in KINDS}
        print(f"{name}, median over {runs} runs: "
              + ", ".join(f"exec to {kind} {m:.3f} s ({spread[kind][0]:.2f}-{spread[kind][1]:.2f})"
                          for kind, m in kinds.items()))
    first = builds[0][0]
    print(f"target for {first}: exec to tray ≤ {target} s")
    return 0 if medians[first]["tray"] <= target else 1


if __name__ == "__main__":
    sys.exit(main())
