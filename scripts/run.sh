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

# Only what this run uses is built: the tool, and for the demonstration the USB host peer
# that plugs its simulated modules in (the tests and benchmarks are left to scripts/test.sh).
dir="$root/build/plain"
targets=(updater)
[ $# -eq 0 ] && targets+=(simmodule_usbhost)
build() {
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWERROR=ON
  fi
  cmake --build "$dir" -j "$(nproc)" --target "${targets[@]}"
}
if [ -f "$dir/build.ninja" ]; then
  step "building ${targets[*]} in build/plain (only what changed)"
else
  step "configuring build/plain and building ${targets[*]}"
fi
if [ -t 2 ]; then
  build >&2
else
  log="$root/build/plain.log"
  mkdir -p "$root/build"
  if ! build >"$log" 2>&1; then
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
