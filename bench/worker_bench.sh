#!/usr/bin/env bash
# The claim loop's enqueue-to-claim latency and idle footprint (bench/worker_bench.cpp): builds the bench
# preset's worker_bench, worker_host and scripted agent, then runs the benchmark inside a private D-Bus
# session whose throw-away keyring carries the sign-in from the benchmark to worker_host. Exits 1 when a
# target is missed. Takes about two and a half minutes.
#
#   bench/worker_bench.sh                 # builds first
#   BUILD_DIR=build/bench bench/worker_bench.sh
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${BUILD_DIR:-build/bench}
if [ -z "${BUILD_DIR:-}" ]; then
  cmake --preset bench >/dev/null
  cmake --build --preset bench --target worker_bench worker_host fake_agent >/dev/null
fi

session_dir=$(mktemp -d)
chmod 700 "$session_dir"
trap 'rm -rf "$session_dir"' EXIT
mkdir -m 700 "$session_dir/runtime" "$session_dir/data"
export XDG_RUNTIME_DIR=$session_dir/runtime XDG_DATA_HOME=$session_dir/data
export BENCH=$build_dir/bench/worker_bench HOST=$build_dir/testing/worker_host/worker_host
export AGENT=$build_dir/testing/fake_agent/fake_agent

dbus-run-session -- bash -c '
  eval "$(printf quillory-bench | gnome-keyring-daemon --unlock --components=secrets)" >/dev/null
  "$BENCH" --host "$HOST" --agent "$AGENT" "$@"
' worker_bench "$@"
