#!/usr/bin/env bash
# GET /health with keep-alive through the local service (guard, bounded heads, hand-back of idle
# connections) against a bare cpp-httplib server with the same 32 request threads, on the release-type
# `bench` build. The service must reach at least 80% of the bare server's requests per second.
#
#   bench/ipc_health.sh [seconds] [connections]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
connections=${2:-32}
command -v wrk >/dev/null || { echo "ipc_health: wrk not found (scripts/setup installs it)" >&2; exit 1; }
cmake --preset bench >/dev/null
cmake --build --preset bench --target ipc_health_servers >/dev/null

# The servers run until their standard input closes: a pipe this script holds open until it exits.
ports=$(mktemp)
exec 3> >(build/bench/bench/ipc_health_servers >"$ports")
trap 'exec 3>&-; rm -f "$ports"' EXIT
until [ -s "$ports" ]; do sleep 0.1; done
read -r service bare <"$ports"

rate() {
  wrk -t4 -c"$connections" -d"${seconds}s" "http://127.0.0.1:$1/health" | awk '/^Requests\/sec:/ {print $2}'
}
bare_rate=$(rate "$bare")
service_rate=$(rate "$service")
ratio=$(awk -v s="$service_rate" -v b="$bare_rate" 'BEGIN { printf "%.2f", s / b }')
echo "bare cpp-httplib: $bare_rate req/s"
echo "local service:    $service_rate req/s ($ratio of bare)"
awk -v r="$ratio" 'BEGIN { exit !(r >= 0.80) }' || { echo "ipc_health: below 80% of the bare server" >&2; exit 1; }
