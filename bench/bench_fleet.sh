#!/usr/bin/env bash
# Updating a bench of modules at once: eight simulated modules on an emulated USB bus
# (peers/simmodule_usbhost), the tool's "-U --all" against eight "-U -d" runs one after
# another, and against one module alone on its own bus, all in this run. Prints the times,
# the peak memory of the "-U --all" process (/usr/bin/time), and the goals beside them:
# all eight in at most 1.5 times the time of one, peak memory under 20 MiB + 2 MiB a module.
#
#   bench/bench_fleet.sh [build directory, default build/plain] [modules, default 8]
#                        [image KiB, default 64]
#
# With --download first: every module downloads its build from the local update server
# (peers/update_server.py) through bench/latency_proxy.py, 25 ms each way (a 50 ms round
# trip): first the downloads alone (bench/bench_downloads: one thread per module, as the
# workers of "-G -U --all" make them), then "-G -U --all" of all the modules against "-G -U
# -d" of one module alone. Goal: all of them in at most 1.5 times the one. BENCH_UPDATER and
# BENCH_DOWNLOADS name another tool and download benchmark to time (an older build, to
# compare).
set -euo pipefail
if [ "${1:-}" = "--inside" ] && { [ "${2:-}" = download-one ] || [ "${2:-}" = download-all ]; }; then
  now() { date +%s.%N; }
  if [ "$2" = download-one ]; then
    args=(-d "$BENCH_SERIALS")
    out=one
  else
    args=(--all)
    out=all
  fi
  start=$(now)
  "$BENCH_TOOL" -G -U "${args[@]}" -u "$BENCH_URL" -i "$BENCH_WORK/home_$out" \
    >"$BENCH_WORK/$out.out" 2>&1 || { tail -n 30 "$BENCH_WORK/$out.out" >&2; exit 1; }
  echo "$start $(now)" >"$BENCH_WORK/$out.time"
  if [ "$2" = download-all ]; then
    # The same modules again from the builds just stored, nothing downloaded: the difference
    # is what the downloads cost on top of the updates.
    for s in $BENCH_SERIALS; do
      for _ in $(seq 1 40); do
        "$BENCH_TOOL" -D --json -i "$BENCH_WORK/home_all" 2>/dev/null | grep -q "\"$s\"" && break
        sleep 0.25
      done
    done
    start=$(now)
    "$BENCH_TOOL" -U --all --reinstall -u "$BENCH_URL" -i "$BENCH_WORK/home_all" \
      >"$BENCH_WORK/stored.out" 2>&1 || { tail -n 30 "$BENCH_WORK/stored.out" >&2; exit 1; }
    echo "$start $(now)" >"$BENCH_WORK/stored.time"
  fi
  if [ "$2" = download-one ]; then
    # The same module with the fleet's command once it is back, which also waits for its
    # reboot and reads it; it runs the build by then, so --reinstall updates it again.
    for _ in $(seq 1 40); do
      "$BENCH_TOOL" -D --json -i "$BENCH_WORK/home_one" 2>/dev/null | grep -q "\"$BENCH_SERIALS\"" && break
      sleep 0.25
    done
    start=$(now)
    "$BENCH_TOOL" -G -U --all --reinstall -u "$BENCH_URL" -i "$BENCH_WORK/home_one_all" \
      >"$BENCH_WORK/one_all.out" 2>&1 || { tail -n 30 "$BENCH_WORK/one_all.out" >&2; exit 1; }
    echo "$start $(now)" >"$BENCH_WORK/one_all.time"
  fi
  exit 0
fi
if [ "${1:-}" = "--inside" ]; then
  # Runs inside the USB host: $2 what to time, then the settings from the environment.
  what=$2
  now() { date +%s.%N; }
  case $what in
  all)
    start=$(now)
    /usr/bin/time -f "%M" -o "$BENCH_WORK/all.kib" \
      "$BENCH_TOOL" -U --all -f "$BENCH_WORK/fleet.bird" -i "$BENCH_WORK/home" \
      >"$BENCH_WORK/all.out" 2>&1 || { cat "$BENCH_WORK/all.out" >&2; exit 1; }
    echo "$start $(now)" >"$BENCH_WORK/all.time"
    # The modules restart into the new firmware; the sequential runs start once all are back.
    for s in $BENCH_SERIALS; do
      for _ in $(seq 1 40); do
        "$BENCH_TOOL" -D --json -i "$BENCH_WORK/home" 2>/dev/null | grep -q "\"$s\"" && break
        sleep 0.25
      done
    done
    start=$(now)
    for s in $BENCH_SERIALS; do
      "$BENCH_TOOL" -U -d "$s" -f "$BENCH_WORK/fleet.bird" -i "$BENCH_WORK/home" \
        >>"$BENCH_WORK/seq.out" 2>&1 || { tail -n 20 "$BENCH_WORK/seq.out" >&2; exit 1; }
    done
    echo "$start $(now)" >"$BENCH_WORK/seq.time"
    ;;
  one)
    start=$(now)
    "$BENCH_TOOL" -U -d "$BENCH_SERIALS" -f "$BENCH_WORK/fleet.bird" -i "$BENCH_WORK/home" \
      >"$BENCH_WORK/one.out" 2>&1 || { cat "$BENCH_WORK/one.out" >&2; exit 1; }
    echo "$start $(now)" >"$BENCH_WORK/one.time"
    # The same module with the fleet's command, which also waits for it to come back from
    # its reboot and reads what it runs then.
    for _ in $(seq 1 40); do
      "$BENCH_TOOL" -D --json -i "$BENCH_WORK/home" 2>/dev/null | grep -q "\"$BENCH_SERIALS\"" && break
      sleep 0.25
    done
    start=$(now)
    "$BENCH_TOOL" -U --all -f "$BENCH_WORK/fleet.bird" -i "$BENCH_WORK/home" \
      >"$BENCH_WORK/one_all.out" 2>&1 || { cat "$BENCH_WORK/one_all.out" >&2; exit 1; }
    echo "$start $(now)" >"$BENCH_WORK/one_all.time"
    ;;
  esac
  exit 0
fi

download=
if [ "${1:-}" = "--download" ]; then
  download=1
  shift
fi
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/plain}
count=${2:-8}
kib=${3:-64}
host="$build/peers/simmodule_usbhost"
tool=${BENCH_UPDATER:-$build/updater}
for f in "$host" "$tool" /usr/bin/time; do
  [ -x "$f" ] || { echo "bench_fleet: $f is missing" >&2; exit 1; }
done

work=$(mktemp -d /tmp/bench_fleet.XXXXXX)
trap '[ -n "${BENCH_KEEP:-}" ] || rm -rf "$work"' EXIT
mkdir -p "$work/home"

# A build of $kib KiB that asks for each module's serial number.
python3 - "$work/fleet.json" "$kib" <<'PY'
import json, os, sys
image = os.urandom(64) + b"simmodule-firmware 2.12.1 7000;" + os.urandom(int(sys.argv[2]) * 1024)
json.dump({"blocks": [
    {"type": 4, "build": "7000", "version": "2.12.1", "serial": "00000000", "model": "TS-USBC"},
    {"type": 2, "serial_offset": 0x8010, "descriptor_offset": 0},
    {"type": 0, "address": 0x20000000, "image_hex": os.urandom(2048).hex()},
    {"type": 1, "address": 0x8000, "image_hex": image.hex()}]}, open(sys.argv[1], "w"))
PY
python3 "$root/peers/bird_writer.py" "$work/fleet.bird" --json "$work/fleet.json"

serials=()
args=()
for i in $(seq 1 "$count"); do
  s=$(printf "7F0000%02X" "$i")
  serials+=("$s")
  args+=(--module "$s" --model 19 --version 2.10.4)
done
export BENCH_WORK="$work" BENCH_TOOL="$tool"

if [ -n "$download" ]; then
  # The server offers build 7000 to every module, the proxy puts it 50 ms away.
  for s in "${serials[@]}"; do
    mkdir -p "$work/store/$s"
    cp "$work/fleet.bird" "$work/store/$s/7000.bird"
  done
  python3 - "$work/config.json" "${serials[@]}" <<'PY'
import json, sys
json.dump({"devices": {s: {"builds": {"7000": "2.12.1"}, "current": "7000",
                           "firmware": "2.12.1"} for s in sys.argv[2:]}}, open(sys.argv[1], "w"))
PY
  python3 "$root/peers/update_server.py" --config "$work/config.json" --store "$work/store" \
    --idle 300 --port-file "$work/server.port" >/dev/null &
  server_pid=$!
  mkfifo "$work/proxy.in"
  python3 "$root/bench/latency_proxy.py" "$(
    for _ in $(seq 1 100); do [ -s "$work/server.port" ] && break; sleep 0.1; done
    cat "$work/server.port")" 25 <"$work/proxy.in" >"$work/proxy.port" &
  proxy_pid=$!
  exec 7>"$work/proxy.in" # the proxy runs until this closes
  trap 'exec 7>&-; kill $server_pid $proxy_pid 2>/dev/null; wait; [ -n "${BENCH_KEEP:-}" ] || rm -rf "$work"' EXIT
  for _ in $(seq 1 100); do [ -s "$work/proxy.port" ] && break; sleep 0.1; done
  export BENCH_URL="http://127.0.0.1:$(head -n 1 "$work/proxy.port")/cgi/u"

  # The downloads alone, without the modules' updates around them.
  "${BENCH_DOWNLOADS:-$build/bench/bench_downloads}" "$BENCH_URL" "$work/downloads" 5 \
    "${serials[@]}"

  BENCH_SERIALS="${serials[0]}" "$host" --module "${serials[0]}" --model 19 --version 2.10.4 \
    -- "$0" --inside download-one
  BENCH_SERIALS="${serials[*]}" "$host" "${args[@]}" -- "$0" --inside download-all
  seconds() { awk '{ printf "%.2f", $2 - $1 }' "$1"; }
  one=$(seconds "$work/one.time")
  one_all=$(seconds "$work/one_all.time")
  all=$(seconds "$work/all.time")
  stored=$(seconds "$work/stored.time")
  grep -q "Fleet update: $count updated, 0 failed" "$work/all.out" ||
    { echo "bench_fleet: not every module was updated:" >&2; tail -n 20 "$work/all.out" >&2; }
  echo "Downloading and updating $count simulated modules, the server 50 ms away ($kib KiB image each)"
  echo "  tool: $tool"
  printf "  one module alone (-G -U -d)        %8s s\n" "$one"
  printf "  one module alone (-G -U --all)     %8s s   (also waits for its reboot and reads it)\n" "$one_all"
  printf "  %d modules at once (-G -U --all)  %8s s   goal: at most 1.5 x one = %.2f s (%s)\n" \
    "$count" "$all" "$(awk -v o="$one" 'BEGIN { print 1.5 * o }')" \
    "$(awk -v a="$all" -v o="$one" 'BEGIN { print (a <= 1.5 * o) ? "met" : "not met" }')"
  printf "  ratio at once / one alone          %8s   (against one alone with -G -U --all: %s)\n" \
    "$(awk -v a="$all" -v o="$one" 'BEGIN { printf "%.2f", a / o }')" \
    "$(awk -v a="$all" -v o="$one_all" 'BEGIN { printf "%.2f", a / o }')"
  printf "  %d modules at once from the store  %8s s   (-U --all, nothing downloaded)\n" \
    "$count" "$stored"
  printf "  what the downloads added           %8s s   (at once with -G, less from the store)\n" \
    "$(awk -v a="$all" -v s="$stored" 'BEGIN { printf "%.2f", a - s }')"
  exit 0
fi

BENCH_SERIALS="${serials[0]}" "$host" --module "${serials[0]}" --model 19 --version 2.10.4 \
  -- "$0" --inside one
BENCH_SERIALS="${serials[*]}" "$host" "${args[@]}" -- "$0" --inside all

seconds() { awk '{ printf "%.2f", $2 - $1 }' "$1"; }
one=$(seconds "$work/one.time")
all=$(seconds "$work/all.time")
seq=$(seconds "$work/seq.time")
one_all=$(seconds "$work/one_all.time")
peak=$(cat "$work/all.kib")
grep -q "Fleet update: $count updated, 0 failed" "$work/all.out" ||
  { echo "bench_fleet: not every module was updated:" >&2; tail -n 20 "$work/all.out" >&2; }

echo "Updating $count simulated modules over emulated USB ($kib KiB image each)"
printf "  one module alone (-U -d)          %8s s\n" "$one"
printf "  one module alone (-U --all)        %8s s   (also waits for its reboot and reads it)\n" "$one_all"
printf "  %d modules one after another      %8s s\n" "$count" "$seq"
printf "  %d modules at once (-U --all)     %8s s   goal: at most 1.5 x one = %.2f s (%s)\n" \
  "$count" "$all" "$(awk -v o="$one" 'BEGIN { print 1.5 * o }')" \
  "$(awk -v a="$all" -v o="$one" 'BEGIN { print (a <= 1.5 * o) ? "met" : "not met" }')"
printf "  ratio at once / one alone          %8s   (against one alone with -U --all: %s)\n" \
  "$(awk -v a="$all" -v o="$one" 'BEGIN { printf "%.2f", a / o }')" \
  "$(awk -v a="$all" -v o="$one_all" 'BEGIN { printf "%.2f", a / o }')"
printf "  ratio one after another / at once  %8s\n" "$(awk -v a="$all" -v s="$seq" 'BEGIN { printf "%.2f", s / a }')"
printf "  peak memory of -U --all            %8.1f MiB   goal: under %d MiB (%s)\n" \
  "$(awk -v k="$peak" 'BEGIN { print k / 1024 }')" "$((20 + 2 * count))" \
  "$(awk -v k="$peak" -v g="$((20 + 2 * count))" 'BEGIN { print (k / 1024 < g) ? "met" : "not met" }')"
