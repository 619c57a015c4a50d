#!/usr/bin/env bash
# Start-up of the menu-bar application: time from exec to the tray item registered with the session's
# status-notifier watcher (a stand-in), with the release feed unreachable (its address is a closed
# loopback port, so the one feed check fails at once). Target: median ≤ 1.5 s over 11 runs.
#
#   bench/desktop_start.sh                          # builds an optimised quillory-desktop first
#   BUILD_DIR=build/bench-desktop RUNS=21 bench/desktop_start.sh
#
# Needs xvfb-run, dbus-run-session and Debian's python3 with gi (scripts/setup installs them); not run by
# the tests.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${BUILD_DIR:-build/bench-desktop}
if [ -z "${BUILD_DIR:-}" ]; then
  cmake --preset release -B "$build_dir" -DQUILLORY_FEED_BASE=http://127.0.0.1:9/downloads/desktop >/dev/null
  cmake --build "$build_dir" --target quillory-desktop >/dev/null
fi
program=$build_dir/src/quillory-desktop

runtime=$(mktemp -d)
trap 'rm -rf "$runtime"' EXIT
chmod 700 "$runtime"
export XDG_RUNTIME_DIR=$runtime
dbus-run-session -- xvfb-run -a -s "-screen 0 1280x1024x24" \
  /usr/bin/python3 bench/desktop_start.py "$program" "${RUNS:-11}" 1.5 \
  2> >(grep -v "Failed to set fd limit" >&2)
