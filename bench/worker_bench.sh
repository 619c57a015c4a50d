#!/usr/bin/env bash
# The worker's idle minute and worst enqueue-to-claim delay (bench/worker_bench.cpp), then its per-task
# overhead and tasks a minute (bench/task_overhead_bench.cpp): builds the bench preset's benchmarks,
# `quillory` and scripted agent, then runs both against `quillory worker` inside a private D-Bus session
# whose throw-away keyring carries the sign-in from the benchmark to the worker. Exits 1 when a target is
# missed. Takes about two minutes. ONLY=worker_bench or ONLY=task_overhead_bench runs one of them.
#
#   bench/worker_bench.sh                 # builds first
#   BUILD_DIR=build/bench bench/worker_bench.sh
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${BUILD_DIR:-build/bench}
if [ -z "${BUILD_DIR:-}" ]; then
  cmake --preset bench >/dev/null
  cmake --build --preset bench --target worker_bench task_overhead_bench quillory fake_agent >/dev/null
fi

session_dir=$(mktemp -d)
chmod 700 "$session_dir"
trap 'rm -rf "$session_dir"' EXIT
mkdir -m 700 "$session_dir/runtime" "$session_dir/data"
export XDG_RUNTIME_DIR=$session_dir/runtime XDG_DATA_HOME=$session_dir/data
export BENCH_DIR=$build_dir/bench HOST=$build_dir/src/quillory ONLY=${ONLY:-}
export AGENT=$build_dir/testing/fake_agent/fake_agent

dbus-run-session -- bash -c '
  eval "$(printf quillory-bench | gnome-keyring-daemon --unlock --components=secrets)" >/dev/null
  status=0
  for bench in worker_bench task_overhead_bench; do
    if [ -z "$ONLY" ] || [ "$ONLY" = "$bench" ]; then
      "$BENCH_DIR/$bench" --host "$HOST" --agent "$AGENT" "$@" || status=1
    fi
  done
  exit $status
' worker_bench "$@"
