"""Time from starting quillory-desktop to its tray item registering with the status-notifier watcher,
over several runs; prints each time and the median, and fails when the median is over the target.

  desktop_start.py PROGRAM [RUNS] [TARGET_SECONDS]

Run inside a D-Bus session and on a display (desktop_start.sh sets both up)."""

import os
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testing", "desktop"))

import desktop_run  # noqa: E402
import sn_watcher  # noqa: E402


def main():
    program = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 11
    target = float(sys.argv[3]) if len(sys.argv) > 3 else 1.5
    watcher = sn_watcher.FakeWatcher()
    times = []
    with tempfile.TemporaryDirectory(prefix="desktop-start-") as home:
        for i in range(runs):
            watcher.items.clear()
            desktop = desktop_run.Desktop(program, home)
            try:
                item = watcher.wait_for_item(30)
                if item is None:
                    print(f"run {i + 1}: no tray item within 30 s", file=sys.stderr)
                    print("\n".join(desktop.output()), file=sys.stderr)
                    return 2
                times.append(item.registered_at - desktop.started_at)
                print(f"run {i + 1}: {times[-1]:.3f} s", flush=True)
                quit_entry = next((e for e in item.layout() if e["label"] == "Quit Quillory Desktop"), None)
                if quit_entry is not None:
                    item.click(quit_entry["id"])
                desktop.process.wait(20)
            finally:
                desktop.stop()
    median = statistics.median(times)
    print(f"median {median:.3f} s over {runs} runs (target ≤ {target} s)")
    return 0 if median <= target else 1


if __name__ == "__main__":
    sys.exit(main())
