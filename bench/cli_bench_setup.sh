# shellcheck shell=bash
# Sourced by the command-line start-up scripts, from the project's root: the bench preset's `quillory` and
# the other programs the script names in $bench_targets (built first unless BUILD_DIR names a build tree),
# and a home in a temporary $work with a filled state, written by the program itself (the token store in
# memory, so no keyring is needed).
build_dir=${BUILD_DIR:-build/bench}
if [ -z "${BUILD_DIR:-}" ]; then
  cmake --preset bench >/dev/null
  # shellcheck disable=SC2086
  cmake --build --preset bench --target quillory ${bench_targets:-} >/dev/null
fi
quillory=$(realpath "$build_dir/src/quillory")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -m 700 "$work/state" "$work/roots"
export HOME=$work QUILLORY_DESKTOP_HOME=$work/state
QUILLORY_DESKTOP_SECRETS=memory "$quillory" config set discovery=true auto_update=false \
  allow_full_user_agent=true "default_workspace_roots=$work/roots:$work" >/dev/null
