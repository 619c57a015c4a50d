#!/usr/bin/env bash
# Starts `serve` as a service manager with a descriptor limit does: the limit set by the shell, then the
# program in its place.
#
#   serve_limited.sh LIMIT PROGRAM
set -eu
ulimit -n "$1"
exec "$2" serve --addr 127.0.0.1:0
