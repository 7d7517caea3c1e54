#!/usr/bin/env bash
# The layering of cmake/layers.txt, held by scripts/check_layers.py: first the tree itself
# (its includes, and the symbols of the layers' libraries), then a scratch tree with planted
# climbs (and a test's own prototype), each of which the check must refuse, so that a check that passes everything
# cannot pass for a tree that keeps to its layers.
#
#   layering_test.sh SOURCE_DIR CXX [LAYER=ARCHIVE ...]
set -euo pipefail
source=$1
cxx=$2
shift 2
check=$source/scripts/check_layers.py

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

echo "== the tree keeps to its layers"
python3 "$check" "$source" "$@"

work=$(mktemp -d /tmp/layering_test.XXXXXX)
trap 'rm -rf "$work"' EXIT

echo "== planted climbs are refused"
tree=$work/tree
mkdir -p "$tree/cmake" "$tree/app" "$tree/store" "$tree/server" "$tree/updater" "$tree/examples"
cp "$source/cmake/layers.txt" "$tree/cmake/"
printf '#pragma once\nvoid above();\n' >"$tree/updater/Above.h"
printf '#pragma once\n' >"$tree/app/Parameters.h"
printf '#pragma once\n' >"$tree/app/CLI_Display.h"
printf '#pragma once\n' >"$tree/app/UpdaterDisplayInterface.h"
printf '#pragma once\n' >"$tree/updater/UpdaterInternal.h"
# Allowed: the store uses the base part of app/; examples use the installed library; the
# updater includes its own internal header.
printf '#include "app/UpdaterDisplayInterface.h"\n' >"$tree/store/Fine.cpp"
printf '#include "updater/UpdaterInternal.h"\n' >"$tree/updater/Fine.cpp"
# Refused: a store source includes the updater; a header of the server climbs by a relative
# path; a base file includes the rest of app/ beside it; an example includes the store; the
# application includes a header internal to the updater.
printf '#include <cstdio>\n\n  #  include "updater/Above.h"\n' >"$tree/store/Climbs.cpp"
printf '#pragma once\n#include "../app/Parameters.h"\n' >"$tree/server/Climbs.h"
printf '#pragma once\n#include "app/CLI_Display.h"\n' >"$tree/app/Log.h"
printf '#include "store/Fine.cpp"\n' >"$tree/examples/climbs.cpp"
printf '#include "updater/UpdaterInternal.h"\n' >"$tree/app/Climbs.cpp"
# Refused: a test declares a function of the updater itself instead of including its header.
mkdir -p "$tree/tests/area"
printf 'void above() {\n}\n' >"$tree/updater/Above.cpp"
printf '#include <cstdio>\n\nvoid above();\n\nvoid helper() {\n  above();\n}\n' \
  >"$tree/tests/area/plant_test.cpp"

# A climb by code alone: the store declares the updater's function itself and calls it.
printf 'void above();\nvoid below() { above(); }\n' >"$work/below.cpp"
printf 'void above() {}\n' >"$work/above.cpp"
"$cxx" -c "$work/below.cpp" -o "$work/below.o"
"$cxx" -c "$work/above.cpp" -o "$work/above.o"
ar rc "$work/libstore.a" "$work/below.o"
ar rc "$work/libupdater.a" "$work/above.o"

set +e
python3 "$check" "$tree" "store=$work/libstore.a" "updater=$work/libupdater.a" >"$work/out" 2>&1
status=$?
set -e
cat "$work/out"
[ "$status" -eq 1 ] || fail "the check ended with $status on planted climbs, not 1"
for expected in \
  "store/Climbs.cpp:3: store includes updater/Above.h (updater)" \
  "server/Climbs.h:2: server includes app/Parameters.h (app)" \
  "app/Log.h:2: base includes app/CLI_Display.h (app)" \
  "examples/climbs.cpp:1: examples includes store/Fine.cpp (store)" \
  "app/Climbs.cpp:1: app includes updater/UpdaterInternal.h, internal to updater" \
  "store (below.o) calls above(), defined in updater" \
  "tests/area/plant_test.cpp:3: declares above of updater/Above.cpp itself"; do
  grep -qF "$expected" "$work/out" || fail "not refused: $expected"
done
if grep -q "Fine.cpp:" "$work/out"; then fail "an allowed include was refused"; fi
[ "$(grep -c ': .* includes \| calls \|: declares ' "$work/out")" -eq 7 ] || fail "refused more than the plants"
echo "PASS"
