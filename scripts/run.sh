#!/usr/bin/env bash
# Sets up, builds and runs the tool. With arguments they go to the tool unchanged; with
# none, a demonstration runs against the project's bundled simulators.
#
# Each step is announced with one line on standard error; on a terminal the build shows its
# own progress there too, otherwise its output is kept in build/plain.log and shown only when
# it fails. Standard output is left to the tool (so `--json` output stays clean).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

step() { echo "run.sh: $*" >&2; }

step "checking the Debian packages the build needs (installs what is missing)"
"$root/scripts/setup.sh"

build_args=(plain -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWERROR=ON)
if [ -f "$root/build/plain/build.ninja" ]; then
  step "building build/plain (only what changed)"
else
  step "configuring and building build/plain (the first build takes a few minutes)"
fi
if [ -t 2 ]; then
  "$root/scripts/build.sh" "${build_args[@]}" >&2
else
  log="$root/build/plain.log"
  mkdir -p "$root/build"
  if ! "$root/scripts/build.sh" "${build_args[@]}" >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    step "the build failed; its whole output is in $log"
    exit 1
  fi
fi

if [ $# -gt 0 ]; then
  step "running build/plain/updater $*"
  exec "$root/build/plain/updater" "$@"
fi
if [ -x "$root/peers/demo.sh" ]; then
  step "running the demonstration against the bundled simulators"
  exec "$root/peers/demo.sh" "$root/build/plain/updater"
fi
exec "$root/build/plain/updater"
