#!/usr/bin/env bash
# Demonstration of the whole road against the bundled simulators:
#   peers/demo.sh PATH_TO_UPDATER
# Starts peers/update_server.py on loopback with a small store of builds, and plugs a
# simulated module into an emulated USB bus (peers/simmodule_usbhost, umockdev; no root
# needed). Then, on that bus: finds the module (-D), lists the server's builds for it (-B),
# downloads the latest (-G) into a temporary storage directory (-i), installs the download
# (-U; the module restarts into its loader and back, leaving the bus and coming back each
# time), and lists the module again with its new version (-D); lists the local builds (-L)
# and fetches the feature token (-J). Then a bench of four modules is updated at once
# (-U --all), one of them failing, with the summary at the end. Last, a module whose firmware no longer runs is
# recovered through its chip's simulated LPC boot ROM on a pseudo-terminal (-N -U -t RECOVER).
# Stops the server and removes the temporary files.
#
# Builds are signed: a minisign key pair is made for the demonstration, its public key is
# trusted in the storage directory, the server signs each build it serves, and the tool
# fetches the signature (UPDATER_SIGNATURE_URL) with the build. After the update, a copy of
# the build with one byte changed is refused.
#
# Each scene is a function; `main` runs them in order. The scenes that need the module run
# inside the USB host: the script runs itself there as `demo.sh --inside FUNCTION`, with its
# settings in the environment.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
serial=40F5849A
installed_build=99527000 installed_version=2.9.12 # what the module runs at first
latest_build=99528558 latest_version=2.10.5       # what the server offers as current

status=0

# One command line of the tool, shown as a user would type it. A failure is remembered and
# the demonstration goes on.
run() {
  echo
  echo "\$ updater $*"
  "$DEMO_UPDATER" "$@" -u "$DEMO_URL" -i "$DEMO_WORK/home" || status=1
}

# ---- scenes ---------------------------------------------------------------------------

scene_discover() { run -D; }
scene_server_builds() { run -B -d "$serial"; }
scene_download() { run -G -d "$serial"; }
# The build just downloaded, from the store (-b names it), onto the module over USB. The
# module reboots into it when the tool is done: the scene waits (at most ten seconds) until
# it is back on the bus.
scene_update() {
  run -U -d "$serial" -b "$latest_build"
  echo
  echo "(the module restarts into its new firmware)"
  local found
  for _ in $(seq 1 20); do
    found=$("$DEMO_UPDATER" -D --json -i "$DEMO_WORK/home" 2>/dev/null || true)
    case "$found" in *"\"$serial\""*) return ;; esac
    sleep 0.5
  done
}
scene_local_builds() { run -L -d "$serial"; }
# A copy of the installed build with one byte changed, its signature copied beside it: the
# tool refuses it before it looks for the module (so no module is needed here).
scene_tampered() {
  local stored="$DEMO_WORK/home/updater/$serial/$latest_build.bird"
  local tampered="$DEMO_WORK/tampered.bird"
  [ -f "$stored.minisig" ] || return 0
  cp "$stored" "$tampered"
  cp "$stored.minisig" "$tampered.minisig"
  printf '\x00' | dd of="$tampered" bs=1 seek=4000 conv=notrunc status=none
  echo
  echo "== A copy of build $latest_build with one byte changed, its signature beside it =="
  echo
  echo "\$ updater -U -d $serial -f $tampered"
  if "$DEMO_UPDATER" -U -d "$serial" -f "$tampered" -u "$DEMO_URL" -i "$DEMO_WORK/home"; then
    echo "the tampered build was not refused" >&2
    status=1
  else
    echo
    echo "(exit status 1: refused before anything was written)"
  fi
}
scene_token() { run -J -d "$serial"; }

# The scenes that reach the module, in one run of the USB host so that the module keeps
# what was installed from one command to the next.
usb_road() {
  scene_discover
  scene_server_builds
  scene_download
  scene_update
  scene_discover
  scene_local_builds
  scene_token
}

# A bench of four modules updated by one command (-U --all): each gets the fleet's build
# with its own serial number put in, all at once. The third never comes back from its
# loader (a fault of the simulated module): it fails alone, the others are updated, the
# summary tells which is which, and the run ends with status 1.
fleet_serials=(5A000001 5A000002 5A000003 5A000004)
fleet_build=99529000 fleet_version=2.10.6

scene_fleet() {
  echo
  echo "\$ updater -U --all -f $DEMO_WORK/fleet.bird"
  local result=0
  "$DEMO_UPDATER" -U --all -f "$DEMO_WORK/fleet.bird" -u "$DEMO_URL" -i "$DEMO_WORK/home" ||
    result=$?
  echo
  if [ "$result" -eq 1 ]; then
    echo "(exit status 1: one module failed, as the simulation has it; the others were updated)"
  else
    echo "the fleet update ended with $result, not 1" >&2
    status=1
  fi
}

fleet_road() { scene_fleet; }

# The demonstration's signing key, trusted in the storage directory (skipped without minisign).
make_signing_key() {
  command -v minisign >/dev/null || { echo "(minisign is missing: builds are not signed)"; return 0; }
  mkdir -p "$DEMO_WORK/keys" "$DEMO_WORK/home/updater/trusted-keys"
  minisign -G -W -p "$DEMO_WORK/keys/demo.pub" -s "$DEMO_WORK/keys/demo.key" >/dev/null
  cp "$DEMO_WORK/keys/demo.pub" "$DEMO_WORK/home/updater/trusted-keys/demo.pub"
  DEMO_SIGN_KEY="$DEMO_WORK/keys/demo.key"
  export DEMO_SIGN_KEY
}

# The fleet's build: a BIRD file for the model that asks for the serial number of each
# module it goes to (a word 16 bytes into the firmware image).
make_fleet_build() {
  local loader image
  loader=$(head -c 1024 /dev/urandom | od -An -tx1 -v | tr -d ' \n')
  image=$(head -c 64 /dev/urandom | od -An -tx1 -v | tr -d ' \n')
  image+=$(printf 'simmodule-firmware %s %s;' "$fleet_version" "$fleet_build" | od -An -tx1 -v | tr -d ' \n')
  image+=$(head -c 16384 /dev/urandom | od -An -tx1 -v | tr -d ' \n')
  /usr/bin/python3 "$here/bird_writer.py" "$DEMO_WORK/fleet.bird" <<JSON
{"blocks": [
  {"type": 4, "build": "$fleet_build", "version": "$fleet_version", "serial": "00000000", "model": "TS-IO4"},
  {"type": 2, "serial_offset": 32784, "descriptor_offset": 0},
  {"type": 0, "address": 536870912, "image_hex": "$loader"},
  {"type": 1, "address": 32768, "image_hex": "$image"}]}
JSON
  if [ -n "${DEMO_SIGN_KEY:-}" ]; then
    minisign -S -s "$DEMO_SIGN_KEY" -m "$DEMO_WORK/fleet.bird" \
      -t "build=$fleet_build model=TS-IO4" >/dev/null
  fi
}

# Runs the fleet scene inside a USB host of its own with the four modules plugged in.
with_usb_bench() {
  local host="$DEMO_BINARY_DIR/peers/simmodule_usbhost" args=() s
  [ -x "$host" ] || return 0 # said already by with_usb_module
  make_fleet_build || { status=1; return; }
  echo
  echo "== A bench of four TS-IO4 modules (firmware $installed_version) updated at once =="
  for s in "${fleet_serials[@]}"; do
    args+=(--module "$s" --model 4 --version "$installed_version" --build "$installed_build")
    [ "$s" = 5A000003 ] && args+=(--fault never-comes-back)
  done
  "$host" "${args[@]}" -- "$here/$(basename "$0")" --inside "$1" || status=1
}

# ---- setting up -----------------------------------------------------------------------

# A build of the module's firmware as a BIRD file: a loader block and a firmware image of
# random bytes (it does not compress, as real images hardly do) that names its own version,
# so that the simulated module shows that version once it runs it.
make_build() { # build version
  local out="$DEMO_WORK/store/$serial/$1.bird" loader image
  loader=$(head -c 1024 /dev/urandom | od -An -tx1 -v | tr -d ' \n')
  image=$(printf 'simmodule-firmware %s %s;' "$2" "$1" | od -An -tx1 -v | tr -d ' \n')
  image+=$(head -c 16384 /dev/urandom | od -An -tx1 -v | tr -d ' \n')
  /usr/bin/python3 "$here/bird_writer.py" "$out" <<JSON
{"blocks": [
  {"type": 4, "build": "$1", "version": "$2", "serial": "$serial", "model": "TS-IO4"},
  {"type": 0, "address": 536870912, "image_hex": "$loader"},
  {"type": 1, "address": 32768, "image_hex": "$image"}]}
JSON
}

start_server() {
  mkdir -p "$DEMO_WORK/store/$serial" "$DEMO_WORK/home"
  make_build "$latest_build" "$latest_version"
  make_build "$installed_build" "$installed_version"
  make_build 99520000 2.10.0
  cat >"$DEMO_WORK/config.json" <<JSON
{"devices": {"$serial": {
  "builds": {"$latest_build": "$latest_version", "$installed_build": "$installed_version",
             "99520000": "2.10.0"},
  "current": "$latest_build", "firmware": "$latest_version",
  "token": "eyJhbGciOiJub25lIn0.eyJmZWF0dXJlcyI6W119.c2ln"}}}
JSON
  /usr/bin/python3 "$here/update_server.py" --config "$DEMO_WORK/config.json" \
    --store "$DEMO_WORK/store" --log "$DEMO_WORK/requests.log" --idle 120 \
    ${DEMO_SIGN_KEY:+--sign-key "$DEMO_SIGN_KEY"} >"$DEMO_WORK/server.out" &
  server_pid=$!
  local port=""
  for _ in $(seq 1 100); do
    port=$(head -n 1 "$DEMO_WORK/server.out" 2>/dev/null || true)
    [ -n "$port" ] && break
    sleep 0.1
  done
  if [ -z "$port" ]; then
    echo "the local update server did not start" >&2
    exit 1
  fi
  DEMO_URL="http://127.0.0.1:$port/cgi/u"
  export DEMO_URL
  echo "Local update server at $DEMO_URL"
  if [ -n "${DEMO_SIGN_KEY:-}" ]; then
    UPDATER_SIGNATURE_URL="http://127.0.0.1:$port/sig/{serial}/{build}.bird.minisig"
    export UPDATER_SIGNATURE_URL
    echo "It signs its builds; the tool trusts the key in $DEMO_WORK/home/updater/trusted-keys"
    echo "and fetches signatures from UPDATER_SIGNATURE_URL=$UPDATER_SIGNATURE_URL"
  fi
}

# Runs the scene function $1 inside the USB host, with the simulated module plugged in.
with_usb_module() {
  local host="$DEMO_BINARY_DIR/peers/simmodule_usbhost"
  if [ ! -x "$host" ]; then
    echo "$host is missing (the build needs umockdev: scripts/setup.sh installs it)" >&2
    status=1
    return
  fi
  echo "Simulated module $serial (TS-IO4, firmware $installed_version) on an emulated USB bus"
  "$host" --module "$serial" --model 4 --version "$installed_version" \
    --build "$installed_build" --name "Bench IO" -- "$here/$(basename "$0")" --inside "$1" ||
    status=1
}

# The last scene: a module whose firmware no longer runs is recovered through its chip's boot
# ROM. Simulated here: the chip's LPC boot ROM on a pseudo-terminal (peers/lpc_rom.py, in
# place of the module's serial line) and an update server that knows the chip's fingerprint.
# Self-contained: its own server, store and files under $DEMO_WORK/recovery.
recovery_scene() {
  local dir="$DEMO_WORK/recovery" serial=3C9A71B2 build=99531000 size=6144
  local fingerprint="12345678 9ABCDEF0 01234567 FEDCBA98" # what the simulated ROM reports
  local key="[305419896, 2596069104, 19088743, 4275878552]" # the same four words
  mkdir -p "$dir/store/$serial" "$dir/home"

  echo
  echo "== Recovery: module $serial no longer starts its firmware =="
  echo "Simulated: the module's LPC boot ROM on a pseudo-terminal (peers/lpc_rom.py) and an"
  echo "update server that maps the chip's fingerprint to the module and its recovery image."

  # The recovery image the server hands out: $size bytes of firmware at address 0, scrambled
  # with the chip's fingerprint as the maker does, and the end marker.
  head -c "$size" /dev/urandom > "$dir/image.bin"
  /usr/bin/python3 "$here/bird_writer.py" "$dir/store/$serial/$build.bird" <<JSON || return 1
{"scramble_key": $key, "blocks": [
  {"type": 4, "build": "$build", "version": "2.10.5", "serial": "$serial", "model": "MTM-IO"},
  {"type": 1, "address": 0, "image_hex": "$(od -An -tx1 -v "$dir/image.bin" | tr -d ' \n')"},
  {"type": 1, "address": 0, "image_hex": "00000000"}]}
JSON
  cat > "$dir/config.json" <<JSON
{"recovery": {"$fingerprint": {"serial": "$serial", "build": "$build"}},
 "devices": {"$serial": {"builds": {"$build": "2.10.5"}, "current": "$build", "firmware": "2.10.5"}}}
JSON

  /usr/bin/python3 "$here/update_server.py" --config "$dir/config.json" --store "$dir/store" \
    --idle 60 > "$dir/server.out" &
  local rserver=$!
  # The ROM runs until its input closes: the scene holds a pipe to it open.
  mkfifo "$dir/rom.in"
  /usr/bin/python3 "$here/lpc_rom.py" --flash "$dir/flash" --summary \
    < "$dir/rom.in" > "$dir/rom.out" &
  local rom=$!
  local rom_in
  exec {rom_in}> "$dir/rom.in"

  local port="" pty=""
  for _ in $(seq 1 100); do
    port=$(head -n 1 "$dir/server.out" 2>/dev/null || true)
    pty=$(head -n 1 "$dir/rom.out" 2>/dev/null || true)
    [ -n "$port" ] && [ -n "$pty" ] && break
    sleep 0.1
  done
  local ok=0
  if [ -z "$port" ] || [ -z "$pty" ]; then
    echo "the recovery scene's server or boot ROM did not start" >&2
    ok=1
  else
    echo "The module's boot ROM answers on $pty. The tool reads the chip's fingerprint from"
    echo "it (-N), asks the server which module and build the chip belongs to, downloads the"
    echo "recovery image, unscrambles it with the fingerprint and writes it into the flash."
    echo
    echo "\$ updater -N -U -t RECOVER -s $pty"
    "$DEMO_UPDATER" -N -U -t RECOVER -s "$pty" -u "http://127.0.0.1:$port/cgi/u" -i "$dir/home" || ok=1
  fi

  exec {rom_in}>&-
  wait "$rom" 2>/dev/null || true
  kill "$rserver" 2>/dev/null || true
  wait "$rserver" 2>/dev/null || true
  echo
  echo "What the simulated boot ROM saw:"
  tail -n +2 "$dir/rom.out"
  # Word 7 of the vector table (bytes 28 to 31) is the checksum the tool writes so that the
  # chip runs the firmware; every other byte is the image's.
  if [ $ok -eq 0 ] && cmp -s -n 28 "$dir/flash" "$dir/image.bin" &&
    cmp -s -i 32 -n $((size - 32)) "$dir/flash" "$dir/image.bin"; then
    echo "Its flash now holds the unscrambled firmware: $size bytes at address 0, byte for byte"
    echo "but for word 7 of the vector table, the checksum that lets the chip run it."
  else
    echo "Its flash does not hold the firmware image." >&2
    ok=1
  fi
  return $ok
}

main() {
  DEMO_UPDATER=$1
  DEMO_BINARY_DIR=$(cd "$(dirname "$DEMO_UPDATER")" && pwd)
  DEMO_WORK=$(mktemp -d /tmp/updater_demo.XXXXXX)
  export DEMO_UPDATER DEMO_BINARY_DIR DEMO_WORK
  server_pid=""
  trap cleanup EXIT

  make_signing_key
  start_server
  with_usb_module usb_road

  echo
  echo "Stored in $DEMO_WORK/home/updater/$serial:"
  ls -l "$DEMO_WORK/home/updater/$serial" | tail -n +2
  scene_tampered
  with_usb_bench fleet_road
  recovery_scene || status=1
  exit $status
}

cleanup() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$DEMO_WORK"
}

if [ "${1:-}" = "--inside" ]; then
  # A scene run by the USB host; the settings come from the environment.
  "${2:?usage: demo.sh --inside FUNCTION}"
  exit $status
fi
main "${1:?usage: demo.sh PATH_TO_UPDATER}"
