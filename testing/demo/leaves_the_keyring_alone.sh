#!/usr/bin/env bash
# scripts/demo started from a desktop terminal, whose session bus serves the user's own keyring: the demo
# keeps to a bus and a keyring of its own, so the caller's keyring holds the same items, and the same
# files, after the demo as before it.
#
#   leaves_the_keyring_alone.sh BUILD_DIR
set -euo pipefail
build_dir=$(cd "${1:?usage: leaves_the_keyring_alone.sh BUILD_DIR}" && pwd)
root=$(cd "$(dirname "$0")/../.." && pwd)

# The caller's session: a bus and an unlocked keyring that belong to this test, as a desktop login has them.
user=$(mktemp -d)
chmod 700 "$user"
trap 'rm -rf "$user"' EXIT
mkdir -m 700 "$user/runtime" "$user/data"
export XDG_RUNTIME_DIR=$user/runtime XDG_DATA_HOME=$user/data
dbus-run-session -- bash -c '
  set -euo pipefail
  eval "$(printf caller | gnome-keyring-daemon --unlock --components=secrets)" >/dev/null
  keyring() {
    gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets \
      --method org.freedesktop.Secret.Service.SearchItems "{}"
    (cd "$XDG_DATA_HOME/keyrings" && sha256sum -- *)
  }
  before=$(keyring)
  [ -n "$(ls -A "$XDG_DATA_HOME/keyrings")" ] || { echo "the caller keyring has no files to compare" >&2; exit 1; }
  "$0/scripts/demo" --no-build "$1" >"$2/demo.out" 2>&1 || { cat "$2/demo.out"; echo "the demo failed" >&2; exit 1; }
  after=$(keyring)
  if [ "$before" != "$after" ]; then
    echo "the demo changed the caller keyring:" >&2
    diff <(echo "$before") <(echo "$after") >&2 || true
    exit 1
  fi
  grep -q "^demo: OK$" "$2/demo.out" || { cat "$2/demo.out"; exit 1; }
  echo "the caller keyring is unchanged"
' "$root" "$build_dir" "$user" 2> >(grep -v "Failed to set fd limit" >&2)
