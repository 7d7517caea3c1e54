#!/usr/bin/env bash
# Download benchmark: "-G" of a 1 MiB build from the local update server, against "curl -o" of
# the same build URL, several rounds each. Prints the median times, their ratio and the peak
# resident memory of each. Figures only; nothing here passes or fails.
#   bench/download.sh [--latency] [PATH_TO_UPDATER] [ROUNDS]
# Plain: HTTP over loopback. --latency: HTTPS through a proxy that delays every byte by 25 ms
# each way, as a distant server would.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
mode=loopback
if [ "${1:-}" = "--latency" ]; then
  mode=latency
  shift
fi
updater=${1:-$root/build/plain/updater}
rounds=${2:-10}
exec /usr/bin/python3 "$root/bench/download.py" "$root" "$updater" "$rounds" "$mode"
