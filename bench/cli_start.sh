#!/usr/bin/env bash
# Start-up cost of the command line: `quillory version` and `quillory config get` (on a filled state)
# side by side with a C++ hello world built with the same compiler flags and link options, timed by
# hyperfine and again interleaved (bench/cli_start_pairs.cpp, ROUNDS rounds, default 300), and the peak
# resident memory and page faults of each from GNU time. The targets: each command within 1.3x of the hello
# world's time, and under 8 MB peak RSS.
#
#   bench/cli_start.sh            # builds the release preset's `quillory` first
#   BUILD_DIR=build/bench bench/cli_start.sh
#
# Needs hyperfine and GNU time (apt-get install hyperfine time); not run by the tests.
set -euo pipefail
cd "$(dirname "$0")/.."

for tool in hyperfine /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "cli_start: $tool is missing (apt-get install hyperfine time)" >&2; exit 2; }
done

# shellcheck source=bench/cli_bench_setup.sh
. bench/cli_bench_setup.sh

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
# same four again, interleaved, each compared with the hello worlds run in the same round.
echo
g++ -std=c++23 -O2 bench/cli_start_pairs.cpp -o "$work/pairs"
"$work/pairs" "${ROUNDS:-300}" hello "$work/hello" 'hello (streams)' "$work/hello_streams" \
  version "$quillory version" 'config get' "$quillory config get"

# Page faults too: on a virtual machine each one can cost more than the code a quick command runs.
echo
echo "| command | peak RSS (KiB) | page faults |"
echo "|:---|---:|---:|"
for cmd in "$work/hello" "$work/hello_streams" "$quillory version" "$quillory config get"; do
  # shellcheck disable=SC2086
  read -r rss faults < <(/usr/bin/time -f '%M %R' $cmd 2>&1 >/dev/null | tail -1)
  echo "| ${cmd#"$work/"} | $rss | $faults |"
done
