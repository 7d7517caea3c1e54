#!/usr/bin/env bash
# Demonstration of build retrieval against the local update server:
#   peers/demo.sh PATH_TO_UPDATER
# Starts peers/update_server.py on loopback with a small store of builds, lists the server's
# builds (-B), downloads the latest (-G) into a temporary storage directory (-i), lists the
# local builds (-L), fetches the feature token (-J), then stops the server and removes the temporary files.
set -euo pipefail

updater=${1:?usage: demo.sh PATH_TO_UPDATER}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/updater_demo.XXXXXX)
server_pid=""

cleanup() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

serial=40F5849A
mkdir -p "$work/store/$serial" "$work/home"

# Builds: well-formed BIRD files when the writer is at hand, any bytes otherwise.
make_build() { # build version
  local out="$work/store/$serial/$1.bird"
  if [ -f "$here/bird_writer.py" ]; then
    # A firmware image of random bytes: it does not compress, as real images hardly do.
    local image
    image=$(head -c 4096 /dev/urandom | od -An -tx1 -v | tr -d ' \n')
    /usr/bin/python3 "$here/bird_writer.py" "$out" <<JSON
{"blocks": [
  {"type": 4, "build": "$1", "version": "$2", "serial": "$serial", "model": "MTM-IO"},
  {"type": 1, "address": 32768, "image_hex": "$image"}]}
JSON
  else
    printf 'build %s version %s\n' "$1" "$2" > "$out"
  fi
}
make_build 99528558 2.10.5
make_build 99527000 2.9.12
make_build 99520000 2.10.0

cat > "$work/config.json" <<JSON
{"devices": {"$serial": {
  "builds": {"99528558": "2.10.5", "99527000": "2.9.12", "99520000": "2.10.0"},
  "current": "99528558", "firmware": "2.10.5", "token": "eyJhbGciOiJub25lIn0.eyJmZWF0dXJlcyI6W119.c2ln"}}}
JSON

/usr/bin/python3 "$here/update_server.py" --config "$work/config.json" --store "$work/store" \
  --log "$work/requests.log" --idle 60 > "$work/server.out" &
server_pid=$!
port=""
for _ in $(seq 1 100); do
  port=$(head -n 1 "$work/server.out" 2>/dev/null || true)
  [ -n "$port" ] && break
  sleep 0.1
done
if [ -z "$port" ]; then
  echo "the local update server did not start" >&2
  exit 1
fi
url="http://127.0.0.1:$port/cgi/u"
echo "Local update server at $url"

status=0
run() {
  echo
  echo "\$ updater $*"
  "$updater" "$@" -u "$url" -i "$work/home" || status=1
}
run -B -d "$serial"
run -G -d "$serial"
run -L -d "$serial"
run -J -d "$serial"
echo
echo "Stored in $work/home/updater/$serial:"
ls -l "$work/home/updater/$serial" | tail -n +2
# The last scene: a module whose firmware no longer runs is recovered through its chip's boot
# ROM. Simulated here: the chip's LPC boot ROM on a pseudo-terminal (peers/lpc_rom.py, in
# place of the module's serial line) and an update server that knows the chip's fingerprint.
# Self-contained: its own server, store and files under $work/recovery.
recovery_scene() {
  local dir="$work/recovery" serial=3C9A71B2 build=99531000 size=6144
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
    "$updater" -N -U -t RECOVER -s "$pty" -u "http://127.0.0.1:$port/cgi/u" -i "$dir/home" || ok=1
  fi

  exec {rom_in}>&-
  wait "$rom" 2>/dev/null || true
  kill "$rserver" 2>/dev/null || true
  wait "$rserver" 2>/dev/null || true
  echo
  echo "What the simulated boot ROM saw:"
  tail -n +2 "$dir/rom.out"
  if [ $ok -eq 0 ] && cmp -s -n "$size" "$dir/flash" "$dir/image.bin"; then
    echo "Its flash now holds the unscrambled firmware: $size bytes at address 0, byte for byte."
  else
    echo "Its flash does not hold the firmware image." >&2
    ok=1
  fi
  return $ok
}
recovery_scene || status=1
exit $status
