#!/usr/bin/env bash
# Runs `serve` the way a service manager's stop reaches it: the program started in the background of a
# non-interactive shell (which starts it with SIGINT ignored), then one signal sent to its process id.
#
#   serve_as_service.sh PROGRAM OUT ERR [SOFT_DESCRIPTOR_LIMIT]
#
# Prints "pid N" once started, then reads the signal's name (TERM, INT, HUP) from standard input, sends it
# and prints "status S after MS ms" when the program has ended. An empty line sends nothing and waits.
#
# SERVE_WORDS, when set, replaces `serve --addr 127.0.0.1:0` (empty: the tray). SERVE_AS, when set, names
# the user the program runs as, with that user's group and no other groups.
set -u
program=$1 out=$2 err=$3
if [ -n "${4:-}" ]; then ulimit -Sn "$4" || exit 1; fi
words=${SERVE_WORDS-serve --addr 127.0.0.1:0}
as=()
if [ -n "${SERVE_AS:-}" ]; then as=(setpriv "--reuid=$SERVE_AS" "--regid=$(id -g "$SERVE_AS")" --clear-groups --); fi
# shellcheck disable=SC2086  # the words are split as a command line's are
"${as[@]}" "$program" $words >"$out" 2>"$err" &
pid=$!
echo "pid $pid"
read -r signal
start=$(date +%s%N)
if [ -n "$signal" ]; then kill "-$signal" "$pid"; fi
wait "$pid"
status=$?
echo "status $status after $((($(date +%s%N) - start) / 1000000)) ms"
