#!/usr/bin/env bash
# Start-up cost of the command line: `quillory version` and `quillory config get` (on a filled state)
# side by side with a C++ hello world built with the same compiler flags and link options, timed by
# hyperfine, and the peak resident memory and page faults of each run from GNU time. The targets: each
# command within 1.3x of the hello world's mean time, and under 8 MB peak RSS.
#
#   bench/cli_start.sh            # builds the release preset's `quillory` first
#   BUILD_DIR=build/bench bench/cli_start.sh
#
# Needs hyperfine and GNU time (apt-get install hyperfine time); not run by the tests.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${BUILD_DIR:-build/release}
if [ -z "${BUILD_DIR:-}" ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release --target quillory >/dev/null
fi
quillory=$build_dir/src/quillory
for tool in hyperfine /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "cli_start: $tool is missing (apt-get install hyperfine time)" >&2; exit 2; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -m 700 "$work/state" "$work/roots"

# The hello world gets the flags CMake gives the release build's C++ sources and the link options of the
# `quillory` program.
flags=$(sed -n 's/^CMAKE_CXX_FLAGS_RELEASE:STRING=//p' "$build_dir/CMakeCache.txt")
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

export HOME=$work QUILLORY_DESKTOP_HOME=$work/state
# A filled state written by the program itself (the token store in memory, so no keyring is needed).
QUILLORY_DESKTOP_SECRETS=memory "$quillory" config set discovery=true auto_update=false \
  allow_full_user_agent=true "default_workspace_roots=$work/roots:$work" >/dev/null

hyperfine --shell=none --warmup 20 --min-runs 300 --export-markdown "$work/times.md" \
  -n hello "$work/hello" \
  -n 'hello (streams)' "$work/hello_streams" \
  -n version "$quillory version" \
  -n 'config get' "$quillory config get" >/dev/null
cat "$work/times.md"

# Page faults too: on a virtual machine each one can cost more than the code a quick command runs.
echo
echo "| command | peak RSS (KiB) | page faults |"
echo "|:---|---:|---:|"
for cmd in "$work/hello" "$work/hello_streams" "$quillory version" "$quillory config get"; do
  # shellcheck disable=SC2086
  read -r rss faults < <(/usr/bin/time -f '%M %R' $cmd 2>&1 >/dev/null | tail -1)
  echo "| ${cmd#"$work/"} | $rss | $faults |"
done
