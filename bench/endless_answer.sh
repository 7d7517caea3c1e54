#!/usr/bin/env bash
# Peak memory and run time of "-B" and "-G" against the local update server when its answer
# never ends (as fast as the tool takes it) or trickles for ever (one byte every half
# second, below any stall time-out). Each run is cut off after SECONDS at the latest, so an
# unbounded tool shows how much it took in that time. Figures only; nothing passes or fails.
#
#   bench/endless_answer.sh [PATH_TO_UPDATER] [SECONDS, default 10]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
updater=${1:-$root/build/plain/updater}
seconds=${2:-10}
work=$(mktemp -d /tmp/bench_endless.XXXXXX)
peer_pid=
cleanup() {
  [ -n "$peer_pid" ] && kill "$peer_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

run() { # KIND OPERATION COMMAND [TOTAL_TIMEOUT]
  local kind=$1 op=$2 command=$3 total=${4:-}
  printf '{"devices": {"40F5849A": {"builds": {"1": "1.0.0"}, "current": "1", "firmware": "1.0.0"}},
    "fault": {"kind": "%s", "ops": ["%s"]}}' "$kind" "$op" >"$work/config.json"
  rm -f "$work/port"
  python3 "$root/peers/update_server.py" --config "$work/config.json" --idle "$((seconds + 30))" \
    --port-file "$work/port" >/dev/null &
  peer_pid=$!
  for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
  local port
  port=$(cat "$work/port")
  # /usr/bin/time writes its line last on the standard error, after the tool's messages.
  UPDATER_HTTP_TOTAL_TIMEOUT=$total /usr/bin/time -f "%M %e" \
    timeout "$seconds" "$updater" "$command" -d 40F5849A -i "$work/home" \
    -u "http://127.0.0.1:$port/cgi/u" >/dev/null 2>"$work/err" || true
  local figures
  figures=$(tail -1 "$work/err")
  kill "$peer_pid" 2>/dev/null || true
  wait "$peer_pid" 2>/dev/null || true
  peer_pid=
  read -r rss elapsed <<<"$figures"
  printf '  %-8s %-7s %-3s peak RSS %8.1f MiB, %6.2f s%s\n' "$kind" "$op" "$command" \
    "$(awk "BEGIN { print $rss / 1024 }")" "$elapsed" "${total:+ (UPDATER_HTTP_TOTAL_TIMEOUT=$total)}"
}

echo "Answers that never end, each run cut off after $seconds s:"
run endless builds -B
run endless bird -G
run trickle builds -B 5
run trickle bird -G 5
