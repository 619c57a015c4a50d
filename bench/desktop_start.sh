#!/usr/bin/env bash
# Start-up of the menu-bar application: time from exec to the tray item registered with the session's
# status-notifier watcher (a stand-in), and beside it from exec to the window's first frame on screen and
# to the page's first paint, with the release feed unreachable (its address is a closed loopback port, so
# the one feed check fails at once), for a first start that opens the Agents window.
# Two builds run side by side, run by run interleaved: "tray first" (the window's web view is built once
# the tray item has registered, as shipped) and "window first" (built with QUILLORY_TRAY_WAIT_MS=0: the web
# view and WebKit's helper processes are built before the item registers, as before). Target for the
# shipped build: median exec to tray ≤ 1.5 s over 11 runs.
#
#   bench/desktop_start.sh                          # builds both optimised quillory-desktop first
#   BUILD_DIR=build/bench-desktop RUNS=21 bench/desktop_start.sh
#
# Needs xvfb-run, dbus-run-session and Debian's python3 with gi (scripts/setup installs them); not run by
# the tests.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${BUILD_DIR:-build/bench-desktop}
before_dir=${build_dir}-window-first
if [ -z "${BUILD_DIR:-}" ]; then
  # Both trees sit at the same depth, so the compiler cache serves the second from the first.
  for variant in "$build_dir 3000" "$before_dir 0"; do
    set -- $variant
    cmake --preset release -B "$1" -DQUILLORY_FEED_BASE=http://127.0.0.1:9/downloads/desktop \
      -DQUILLORY_TRAY_WAIT_MS="$2" >/dev/null
    cmake --build "$1" --target quillory-desktop >/dev/null
  done
fi

runtime=$(mktemp -d)
trap 'rm -rf "$runtime"' EXIT
chmod 700 "$runtime"
export XDG_RUNTIME_DIR=$runtime
dbus-run-session -- xvfb-run -a -s "-screen 0 1280x1024x24" \
  /usr/bin/python3 bench/desktop_start.py "${RUNS:-11}" 1.5 \
  "tray first=$build_dir/src/quillory-desktop" "window first=$before_dir/src/quillory-desktop" \
  2> >(grep -v "Failed to set fd limit" >&2)
