#!/usr/bin/env bash
# Runs the guide's example programs against the simulated module, step by step, in a network
# namespace of this test's own: a veth pair gives discovery a multicast interface, and the
# fixed discovery ports collide with nobody else's.
#
#   examples_test.sh EXAMPLES_DIR SIMMODULE_PEER
#
# Exits with 77 (registered as a skip) when no network namespace can be made.
set -euo pipefail
examples=$1
peer=$2

if [ "${EXAMPLES_IN_NAMESPACE:-}" != yes ]; then
  if ! command -v unshare >/dev/null || ! command -v ip >/dev/null ||
    ! unshare -n true 2>/dev/null; then
    echo "SKIP: cannot make a network namespace (needs root, unshare and ip)"
    exit 77
  fi
  EXAMPLES_IN_NAMESPACE=yes exec unshare -n "$0" "$@"
fi

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

host=10.79.0.1
serial=5EED$(printf '%04X' $(($$ % 65536)))
ip link set lo up
ip link add exhost type veth peer name exmod
ip addr add "$host/24" dev exhost
ip link set exhost up
ip link set exmod up

# The module: address 6, answering discovery, with a system entity that streams.
coproc PEER { exec "$peer" --tcp --listen "$host" --address 6 --discovery "$host" \
  --serial "$serial" --model 9 --identity --lifetime 100; }
trap 'kill "$PEER_PID" 2>/dev/null || true' EXIT
read -r -t 30 word port <&"${PEER[0]}" || fail "the simulated module did not start"
[ "$word" = port ] || fail "unexpected first line from the simulated module: $word $port"
read -r -t 30 word _ <&"${PEER[0]}" || fail "the simulated module does not answer discovery"
[ "$word" = discovery ] || fail "unexpected second line from the simulated module: $word"

run() {
  local expected=$1 program=$2
  shift 2
  echo "== $program $*"
  local out
  out=$(timeout 60 "$examples/$program" "$@" 2>&1) || fail "$program failed: $out"
  echo "$out"
  grep -Eq "$expected" <<<"$out" || fail "$program printed no line matching '$expected'"
}

run "^module $serial address 6 model 9 at $host:$port\$" find_modules "$host"
run "^connected to module $serial at address 6\$" open_link "$host" "$port" "$serial"
run "^serial number $serial\$" request_reply "$host" "$port" "$serial"
run "^serial number $serial model 9 " read_entity "$host" "$port" "$serial"
run "^[0-9]+ samples, last value [0-9]+\$" stream_callback "$host" "$port" "$serial"
run "^echo from module at address 6 through the server\$" share_module "$host" "$port" "$serial"
echo PASS
