#!/usr/bin/env bash
# Start-up cost of the command line: `quillory version` and `quillory config get` (on a filled state)
# side by side with a C++ hello world built with the same compiler flags and link options, timed by
# hyperfine and again interleaved (bench/cli_start_pairs.cpp, ROUNDS rounds, default 300), and the peak
# resident memory and page faults of each from GNU time. The targets: each command within 1.3x of the
# hello world on the standard streams (the one whose set-up before main the command line pays too; the
# `puts` one is shown for reference), and under 8 MB peak RSS.
#
# The same commands through `quillory-desktop` and through a `quillory` link to it (what `path-install`
# gives users), in the same interleaved run, each within 1.3x of the standalone `quillory`; and `serve`
# of each program: its time until it listens (SERVE_ROUNDS rounds, default 15, interleaved) and its
# resident memory once idle, under 20 MB for `quillory-desktop serve`. `quillory-desktop-linked`, the
# desktop program with the window shell linked in as it was before the shell became a module, is the
# baseline.
#
#   bench/cli_start.sh            # builds the bench preset's programs first
#   BUILD_DIR=build/bench bench/cli_start.sh
#
# Needs hyperfine and GNU time (apt-get install hyperfine time); not run by the tests.
set -euo pipefail
cd "$(dirname "$0")/.."

for tool in hyperfine /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "cli_start: $tool is missing (apt-get install hyperfine time)" >&2; exit 2; }
done

bench_targets="quillory-desktop quillory-desktop-linked"
# shellcheck source=bench/cli_bench_setup.sh
. bench/cli_bench_setup.sh
desktop=$(realpath "$build_dir/src/quillory-desktop")
linked=$(realpath "$build_dir/bench/quillory-desktop-linked")
mkdir "$work/bin"
ln -s "$desktop" "$work/bin/quillory"
link=$work/bin/quillory

# The hello world gets the flags CMake gives the release build's C++ sources and the link options of the
# `quillory` program.
flags=$(cat "$build_dir/quillory_compile_flags.txt")
link_flags=$(cat "$build_dir/quillory_link_flags.txt")
# Two of them: the C library's puts, and the usual C++ one on the standard streams, whose set-up before main
# (stream objects and the classic locale) every program that includes <iostream> pays, as the command line
# does through its argument parser.
printf '#include <cstdio>\nint main() { std::puts("hello 0.1.18"); }\n' >"$work/hello.cpp"
printf '#include <iostream>\nint main() { std::cout << "hello 0.1.18\\n"; }\n' >"$work/hello_streams.cpp"
for name in hello hello_streams; do
  # shellcheck disable=SC2086
  g++ -std=c++23 $flags "$work/$name.cpp" -o "$work/$name" $link_flags
done

hyperfine --shell=none --warmup 20 --min-runs 300 --export-markdown "$work/times.md" \
  -n hello "$work/hello" \
  -n 'hello (streams)' "$work/hello_streams" \
  -n version "$quillory version" \
  -n 'config get' "$quillory config get" >/dev/null
cat "$work/times.md"

# hyperfine runs each command's runs in a row, and on a shared machine the speed drifts within seconds: the
# same again with the desktop program, interleaved, each compared with the hello worlds and the standalone
# commands run in the same round.
echo
g++ -std=c++23 -O2 bench/cli_start_pairs.cpp -o "$work/pairs"
"$work/pairs" --ref 'hello (streams)' --ref hello --ref version --ref 'config get' "${ROUNDS:-300}" \
  hello "$work/hello" 'hello (streams)' "$work/hello_streams" \
  version "$quillory version" 'config get' "$quillory config get" \
  'desktop version' "$desktop version" 'desktop config get' "$desktop config get" \
  'link version' "$link version" 'link config get' "$link config get" \
  'desktop (linked shell) version' "$linked version"

# Page faults too: on a virtual machine each one can cost more than the code a quick command runs.
echo
echo "| command | peak RSS (KiB) | page faults |"
echo "|:---|---:|---:|"
for cmd in "$work/hello" "$work/hello_streams" "$quillory version" "$quillory config get" "$desktop version" \
  "$link version" "$linked version"; do
  # shellcheck disable=SC2086
  read -r rss faults < <(/usr/bin/time -f '%M %R' $cmd 2>&1 >/dev/null | tail -1)
  echo "| ${cmd#"$work/"} | $rss | $faults |"
done

# `serve`: milliseconds from exec until it prints that it listens, and, in the first round, its resident
# memory after a second of idling. One at a time, since they share the state's daemon lock.
serve_once() { # round name program measure_rss
  local fifo=$work/serve.fifo start line pid rss=-
  rm -f "$fifo"
  mkfifo "$fifo"
  start=$EPOCHREALTIME
  "$3" serve --addr 127.0.0.1:0 >"$fifo" 2>/dev/null &
  pid=$!
  exec 3<"$fifo"
  read -r -t 30 -u 3 line || { echo "cli_start: $2 serve did not start" >&2; exit 1; }
  echo "$1 $2 $(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.2f", (b - a) * 1000 }')" >>"$work/serve_times"
  if [ "$4" = rss ]; then
    sleep 1
    rss=$(awk '/^VmRSS/ { print $2 }' "/proc/$pid/status")
    echo "$2 $rss" >>"$work/serve_rss"
  fi
  kill -TERM "$pid"
  wait "$pid" || true
  exec 3<&-
}
: >"$work/serve_times"
: >"$work/serve_rss"
for ((round = 0; round < ${SERVE_ROUNDS:-15}; round++)); do
  measure=time
  [ "$round" -eq 0 ] && measure=rss
  # The order rotates from round to round, so no program always runs first.
  for ((k = 0; k < 3; k++)); do
    case $(((k + round) % 3)) in
      0) serve_once "$round" quillory "$quillory" "$measure" ;;
      1) serve_once "$round" quillory-desktop "$desktop" "$measure" ;;
      2) serve_once "$round" quillory-desktop-linked "$linked" "$measure" ;;
    esac
  done
done
echo
echo "| serve | median until listening (ms) | x quillory | idle RSS (KiB) |"
echo "|:---|---:|---:|---:|"
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
for name in quillory quillory-desktop quillory-desktop-linked; do
  m=$(awk -v n="$name" '$2 == n { print $3 }' "$work/serve_times" | median)
  # Each round's time over the standalone program's in the same round.
  ratio=$(awk -v n="$name" '$2 == "quillory" { base[$1] = $3 } $2 == n { t[$1] = $3 }
    END { for (r in t) printf "%.2f\n", t[r] / base[r] }' "$work/serve_times" | median)
  rss=$(awk -v n="$name" '$1 == n { print $2 }' "$work/serve_rss")
  echo "| $name | $m | $ratio | $rss |"
done
