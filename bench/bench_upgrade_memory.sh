#!/usr/bin/env bash
# Peak memory of a whole "-U" of a 1 MiB firmware image: the tool finds a simulated module by
# TCP/IP discovery and installs the image, under /usr/bin/time -v. Discovery sends multicast,
# so both sides run in network namespaces made here (a veth pair between them) and removed
# at the end. Needs root.
#
#   bench/bench_upgrade_memory.sh [build directory, default build/plain]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/plain}
serial=2181F0EE
ns=upgbench$$
work=$(mktemp -d /tmp/bench_upgrade.XXXXXX)
peer_pid=
cleanup() {
  [ -n "$peer_pid" ] && kill "$peer_pid" 2>/dev/null || true
  ip netns del "${ns}h" 2>/dev/null || true
  ip netns del "${ns}m" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A BIRD file with a 1 MiB firmware image of bytes that do not compress.
python3 - "$work/image.json" <<'PY'
import json, os, sys
json.dump({"blocks": [
    {"type": 4, "build": "1", "version": "2.12.1", "serial": "2181F0EE", "model": "TS-USBC"},
    {"type": 0, "address": 0x20000000, "image_hex": os.urandom(2048).hex()},
    {"type": 1, "address": 0x8000, "image_hex": os.urandom(1 << 20).hex()}]},
    open(sys.argv[1], "w"))
PY
python3 "$root/peers/bird_writer.py" "$work/image.bird" --json "$work/image.json"

ip netns add "${ns}h"
ip netns add "${ns}m"
ip link add hostside netns "${ns}h" type veth peer name modside netns "${ns}m"
ip -n "${ns}h" link set lo up
ip -n "${ns}h" addr add 10.78.0.1/24 dev hostside
ip -n "${ns}h" link set hostside up
ip -n "${ns}m" link set lo up
ip -n "${ns}m" addr add 10.78.0.2/24 dev modside
ip -n "${ns}m" link set modside up

mkfifo "$work/hold"
ip netns exec "${ns}m" "$build/peers/simmodule_peer" --tcp --listen 10.78.0.2 --address 4 \
  --discovery 10.78.0.2 --serial "$serial" --model 19 --upgrade --block-size 4096 \
  --lifetime 300 <"$work/hold" >"$work/peer.out" &
peer_pid=$!
exec 3>"$work/hold"
for _ in $(seq 100); do grep -q '^discovery' "$work/peer.out" 2>/dev/null && break; sleep 0.1; done

for mode in 1 0; do
  sleep 2 # the module is back from the previous run's reboot
  ip netns exec "${ns}h" /usr/bin/time -v "$build/updater" -U -d "$serial" -t TCP -m "$mode" \
    -f "$work/image.bird" -i "$work/home" >"$work/out" 2>"$work/time" || {
    cat "$work/out" "$work/time"
    exit 1
  }
  peak=$(awk -F: '/Maximum resident set size/ {gsub(/ /, "", $2); print $2}' "$work/time")
  wall=$(awk '/Update time/ {print $3}' "$work/out")
  printf -- "-U of a 1 MiB image, %s: peak resident %d KiB (%.1f MiB), update time %s s\n" \
    "$([ "$mode" = 1 ] && echo "UEI-bytes mode" || echo "packet mode")" "$peak" \
    "$(echo "$peak / 1024" | bc -l)" "$wall"
done
exec 3>&-
