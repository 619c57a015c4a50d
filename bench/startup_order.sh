#!/usr/bin/env bash
# Writes src/startup_order.txt: the functions of the `quillory` program that `quillory version` and
# `quillory config get` run, which its link lays out side by side at the front of the code (see
# src/CMakeLists.txt). Run it after changes to what those two commands do, then bench/cli_start.sh; a stale
# list still builds, the commands only start slower.
#
#   bench/startup_order.sh            # builds the bench preset's `quillory` first
#   BUILD_DIR=build/bench bench/startup_order.sh
#
# Needs valgrind (apt-get install valgrind); not run by the tests.
set -euo pipefail
cd "$(dirname "$0")/.."

command -v valgrind >/dev/null || { echo "startup_order: valgrind is missing (apt-get install valgrind)" >&2; exit 2; }

# shellcheck source=bench/cli_bench_setup.sh
. bench/cli_bench_setup.sh

list=src/startup_order.txt
{
  echo "# Functions of \`quillory\` that \`quillory version\` and \`quillory config get\` run, one section name per"
  echo "# line (linker wildcards allowed). Written by bench/startup_order.sh; see src/CMakeLists.txt."
  for command in version "config get"; do
    # shellcheck disable=SC2086
    valgrind --tool=callgrind --demangle=no --callgrind-out-file="$work/profile" "$quillory" $command >/dev/null 2>&1
    # Lines read "Ir (share)  file:function [object]"; only the program's own functions can be laid out.
    # Valgrind names no object ("???") for code outside the .text section, as the laid-out code is.
    callgrind_annotate --threshold=100 --inclusive=no "$work/profile" |
      grep -E -e " \[(${quillory//./\\.}|\?\?\?)\]\$" | sed -E 's/^ *[0-9,]+ +\([ 0-9.]+%\) +//; s/ \[[^]]*\]$//; s/^[^:]*://'
  done |
    # Complete-object and base-object constructors (C1/C2) and destructors (D1/D2) share one body, whose
    # section carries either name; "'2" marks a second context of the same function.
    grep -E '^[A-Za-z_][A-Za-z0-9_.$]*' | sed -E "s/'[0-9]+\$//; s/([CD])[12]([EI])/\\1[12]\\2/g" | LC_ALL=C sort -u
} >"$work/list"
# Both commands run a few hundred of the program's functions; far fewer means the profile went wrong, and
# the list in the tree is kept.
count=$(grep -vc '^#' "$work/list" || true)
if [ "$count" -lt 100 ]; then
  echo "startup_order: only $count functions found; $list is unchanged" >&2
  exit 1
fi
mv "$work/list" "$list"
echo "startup_order: $count functions in $list"
