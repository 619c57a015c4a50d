#!/usr/bin/env bash
# GET /health with keep-alive through the real local service (`quillory-desktop serve`, guard and all),
# whose I/O threads answer health probes themselves, against a bare Beast server with the same threads
# (bench/ipc_health_bare.cpp: an acceptor thread and the service's I/O threads, 1000 requests per
# connection) and none of the service's policy, with wrk at 32 and 256 connections. The programs take turns
# run by run, so that a shared machine's drift hits them alike; each one's figure is the median of its
# runs. Fails when the service is below 0.9x the bare server's rate, or its p99 latency above twice the
# bare server's, at either connection count. For a before-and-after in one run, BASELINE names another `quillory-desktop`
# (an older build) to serve and measure in the same turns, and BASELINE_PORT a loopback port where an older
# build already serves GET /health. Builds the `bench` preset first.
#
# Then the floods: for each shape of bench/ipc_flood.cpp, at the descriptor limit this script has and at
# `ulimit -n 1024`, a `serve` of its own meets two flooding processes of FLOOD_CONNECTIONS (default 600)
# connections each, and fresh GET /health, GET /status with the token and one POST /quit are timed, each
# on a connection of its own. Fails when a fresh request goes unanswered, or when one's median is 100 ms or
# more or its slowest 1 s or more. FLOOD=0 leaves the floods out.
#
# wrk and the servers run on cores of their own, one wrk thread per client core: wrk's latency is taken
# on its own threads, and where they share cores with one another or with the servers, a server that
# answers faster keeps them busier, so they queue behind one another for whole scheduler ticks and the
# faster server shows the longer tail. CPUS (default: the cores this script may run on) is split: the
# first third (at least one core) for wrk, the rest for the servers (one core: all share it).
#
#   bench/ipc_health.sh [seconds per run] [runs]
#   BASELINE=/path/to/older/quillory-desktop bench/ipc_health.sh 10 5
#   CPUS=0-5 bench/ipc_health.sh
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
runs=${2:-5}
command -v wrk >/dev/null || { echo "ipc_health: wrk not found (scripts/setup installs it)" >&2; exit 1; }
# SERVICE=quillory measures the standalone command line's `serve` instead (the same service).
program=${SERVICE:-quillory-desktop}
cmake --preset bench >/dev/null
cmake --build --preset bench --target "$program" ipc_health_bare ipc_flood >/dev/null
service_exe=$PWD/build/bench/src/$program
bare_exe=$PWD/build/bench/bench/ipc_health_bare
flood_exe=$PWD/build/bench/bench/ipc_flood

# "0-2,5" -> "0 1 2 5"
expand_cpus() {
  local part out=()
  for part in ${1//,/ }; do
    if [[ $part == *-* ]]; then out+=($(seq "${part%-*}" "${part#*-}")); else out+=("$part"); fi
  done
  echo "${out[@]}"
}
cpus=($(expand_cpus "${CPUS:-$(taskset -pc $$ | sed 's/.*: *//')}"))
[ "${#cpus[@]}" -gt 0 ] || { echo "ipc_health: no cores in CPUS=${CPUS:-}" >&2; exit 1; }
client_count=$((${#cpus[@]} / 3 > 0 ? ${#cpus[@]} / 3 : 1))
client_cpus=$(IFS=,; echo "${cpus[*]:0:client_count}")
if [ "${#cpus[@]}" -gt 1 ]; then server_cpus=$(IFS=,; echo "${cpus[*]:client_count}"); else server_cpus=$client_cpus; fi
echo "ipc_health: wrk on cores $client_cpus ($client_count threads), servers on cores $server_cpus"
# wrk on the client cores, one thread per core.
client_wrk() { taskset -c "$client_cpus" wrk -t"$client_count" "$@"; }

work=$(mktemp -d)
pids=()
cleanup() {
  exec 3>&- 2>/dev/null || true
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# The bare server runs until its standard input closes: a pipe this script holds open until it exits.
exec 3> >(exec taskset -c "$server_cpus" "$bare_exe" >"$work/bare.port")
until [ -s "$work/bare.port" ]; do sleep 0.1; done
names=(bare)
declare -A port
port[bare]=$(cat "$work/bare.port")

# A `serve` of its own state folder on a port the system picks; its address comes from its first line.
start_serve() {
  local name=$1 exe=$2
  mkdir -p "$work/$name/home" "$work/$name/state"
  HOME=$work/$name/home QUILLORY_DESKTOP_HOME=$work/$name/state QUILLORY_DESKTOP_SECRETS=memory \
    QUILLORY_DESKTOP_IPC_ADDR=127.0.0.1:0 taskset -c "$server_cpus" "$exe" serve >"$work/$name.out" 2>"$work/$name.err" &
  pids+=($!)
  for _ in $(seq 100); do
    if grep -q "listening on" "$work/$name.out"; then break; fi
    sleep 0.1
  done
  port[$name]=$(sed -n 's/.*listening on http:\/\/127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/$name.out" | head -1)
  [ -n "${port[$name]}" ] || { echo "ipc_health: $exe serve did not start:" >&2; cat "$work/$name.err" >&2; exit 1; }
  names+=("$name")
}
start_serve service "$service_exe"
if [ -n "${BASELINE:-}" ]; then start_serve baseline "$BASELINE"; fi
if [ -n "${BASELINE_PORT:-}" ]; then
  names+=(baseline)
  port[baseline]=$BASELINE_PORT
fi

# "<requests/s> <p99 in ms>" of one wrk run.
measure() {
  client_wrk -c"$2" -d"${seconds}s" --latency "http://127.0.0.1:$1/health" | awk '
    /^Requests\/sec:/ { rate = $2 }
    $1 == "99%" {
      v = $2; unit = v; sub(/[0-9.]+/, "", unit); sub(/[a-z]+$/, "", v)
      p99 = unit == "us" ? v / 1000 : unit == "s" ? v * 1000 : unit == "m" ? v * 60000 : v
    }
    END { printf "%s %.3f\n", rate, p99 }'
}

for connections in 32 256; do
  for name in "${names[@]}"; do client_wrk -c"$connections" -d1s "http://127.0.0.1:${port[$name]}/health" >/dev/null; done
  for run in $(seq "$runs"); do
    for name in "${names[@]}"; do measure "${port[$name]}" "$connections" >>"$work/$name.$connections"; done
  done
done

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
failed=0
# The range of each one's p99 over its runs shows where two medians differ by less than a run's own spread.
range() { sort -g | awk 'NR == 1 { lo = $1 } { hi = $1 } END { printf "%.2f-%.2f", lo, hi }'; }
printf "%-11s %5s %12s %10s %8s %16s\n" program conns "requests/s" "p99 ms" "of bare" "p99 range ms"
for connections in 32 256; do
  bare_rate=$(cut -d' ' -f1 "$work/bare.$connections" | median)
  bare_p99=$(cut -d' ' -f2 "$work/bare.$connections" | median)
  for name in "${names[@]}"; do
    rate=$(cut -d' ' -f1 "$work/$name.$connections" | median)
    p99=$(cut -d' ' -f2 "$work/$name.$connections" | median)
    ratio=$(awk -v s="$rate" -v b="$bare_rate" 'BEGIN { printf "%.2f", s / b }')
    spread=$(cut -d' ' -f2 "$work/$name.$connections" | range)
    printf "%-11s %5d %12.0f %10.2f %7sx %16s\n" "$name" "$connections" "$rate" "$p99" "$ratio" "$spread"
    if [ "$name" = service ]; then
      awk -v r="$ratio" 'BEGIN { exit !(r >= 0.90) }' ||
        { echo "ipc_health: below 0.9x the bare server at $connections connections" >&2; failed=1; }
      awk -v s="$p99" -v b="$bare_p99" 'BEGIN { exit !(s <= 2 * b) }' ||
        { echo "ipc_health: p99 above twice the bare server's at $connections connections" >&2; failed=1; }
    fi
  done
done

[ "${FLOOD:-1}" = 0 ] && exit "$failed"
flood_connections=${FLOOD_CONNECTIONS:-600}
# Whether a median and a slowest time (ms, "-" when none) meet the goals.
within() { awk -v m="$1" -v s="$2" 'BEGIN { exit !(m != "-" && m < 100 && s < 1000) }'; }
echo
printf "%-11s %6s %18s %18s %8s %10s\n" flood limit "health med/max ms" "status med/max ms" "quit ms" unanswered
for limit in "$(ulimit -n)" 1024; do
  for shape in silent slow-head refused pipelined half-closed churn slow-body mixed; do
    name=flood-$shape-$limit
    mkdir -p "$work/$name/home" "$work/$name/state"
    (ulimit -n "$limit" && HOME=$work/$name/home QUILLORY_DESKTOP_HOME=$work/$name/state QUILLORY_DESKTOP_SECRETS=memory \
      exec taskset -c "$server_cpus" "$service_exe" serve --addr 127.0.0.1:0 >"$work/$name.out" 2>"$work/$name.err") &
    serve_pid=$!
    pids+=("$serve_pid")
    for _ in $(seq 100); do grep -qs "listening on" "$work/$name.out" && break; sleep 0.1; done
    flood_port=$(sed -n 's/.*listening on http:\/\/127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/$name.out" | head -1)
    [ -n "$flood_port" ] || { echo "ipc_health: serve did not start at ulimit -n $limit:" >&2; cat "$work/$name.err" >&2; exit 1; }
    token=$(cat "$work/$name/state/ipc_token")
    # The floods run until their standard input, a pipe this loop holds, closes.
    exec 4> >(taskset -c "$client_cpus" "$flood_exe" flood "$flood_port" "$shape" "$flood_connections")
    exec 5> >(taskset -c "$client_cpus" "$flood_exe" flood "$flood_port" "$shape" "$flood_connections")
    sleep 2  # both floods at the service's cap
    read -r _ health_med health_max _ status_med status_max _ unanswered < <(taskset -c "$client_cpus" "$flood_exe" probe "$flood_port" "$token" 20)
    quit_ms=$(taskset -c "$client_cpus" "$flood_exe" quit "$flood_port" "$token")
    exec 4>&- 5>&-
    for _ in $(seq 100); do kill -0 "$serve_pid" 2>/dev/null || break; sleep 0.1; done
    kill "$serve_pid" 2>/dev/null || true
    wait "$serve_pid" 2>/dev/null || true
    printf "%-11s %6s %18s %18s %8s %10s\n" "$shape" "$limit" "$health_med/$health_max" "$status_med/$status_max" "$quit_ms" "$unanswered"
    if [ "$unanswered" != 0 ] || ! within "$health_med" "$health_max" || ! within "$status_med" "$status_max" ||
      ! within "$quit_ms" "$quit_ms"; then
      echo "ipc_health: a fresh request under the $shape flood at ulimit -n $limit missed its goal" >&2
      failed=1
    fi
  done
done
exit "$failed"
