#!/usr/bin/env bash
# check_symbols.sh LIBRARY SYMBOLS_FILE: fails, naming them, when the shared library no longer
# exports symbols that the symbols file lists. Programs built against an earlier release of
# the same soname may call any listed symbol: removing one (or changing a C++ signature, which
# renames it) breaks them, and needs a new soname. Entries are compared as written: "(c++)"
# ones by their demangled name, the others by their plain name.
set -euo pipefail
library=$1
symbols=$2
[ -f "$library" ] || { echo "check_symbols.sh: no library $library" >&2; exit 2; }
[ -f "$symbols" ] || { echo "check_symbols.sh: no symbols file $symbols" >&2; exit 2; }

work=$(mktemp -d /tmp/check_symbols.XXXXXX)
trap 'rm -rf "$work"' EXIT

# What the library exports, under its plain and its demangled names.
nm -D --defined-only "$library" | awk 'NF == 3 {print $3}' | sort -u >"$work/plain"
c++filt <"$work/plain" >"$work/demangled"
sort -u "$work/plain" "$work/demangled" >"$work/exported"

# What the symbols file lists, each entry reduced to its name.
sed -n 's/^ (c++)"\(.*\)@Base" [^ ]*$/\1/p; s/^ \([^ (][^ ]*\)@Base [^ ]*$/\1/p' "$symbols" |
  sort -u >"$work/listed"
[ -s "$work/listed" ] || { echo "check_symbols.sh: $symbols lists no symbols" >&2; exit 2; }

missing=$(comm -23 "$work/listed" "$work/exported")
if [ -n "$missing" ]; then
  echo "$library no longer exports these symbols of $symbols:" >&2
  sed 's/^/  /' <<<"$missing" >&2
  exit 1
fi
echo "$library exports all $(wc -l <"$work/listed") symbols of $symbols"
