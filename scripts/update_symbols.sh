#!/usr/bin/env bash
# update_symbols.sh BUILD_DIR [VERSION]: rewrites dist/libtessarine2.symbols, the symbols file
# the library's Debian package is checked against, from the shared library of BUILD_DIR.
# Symbols already listed keep the version they first appeared in; new ones get VERSION (the
# project's version by default). Only the library's own exported functions and data are
# listed (the strong symbols): inline functions and template instances are compiled into
# every program that uses them and vary with the compiler and its optimisation. A symbol the
# file lists that the library no longer exports stops it (scripts/check_symbols.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$1
version=${2:-$(sed -n 's/^project([^ ]* VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")}
major=${version%%.*}
library=$(readlink -f "$build/libtessarine.so.$major")
out=$root/dist/libtessarine$major.symbols

# A symbol once listed stays listed: programs built against an earlier release call it.
if [ -f "$out" ] && ! "$root/scripts/check_symbols.sh" "$library" "$out" >/dev/null; then
  echo "update_symbols.sh: not rewriting $out: the library lost symbols it lists (above);" \
    "restore them, or give the library a new soname" >&2
  exit 1
fi

declare -A since=()
if [ -f "$out" ]; then
  while IFS= read -r line; do
    [[ $line =~ ^\ (.*)\ ([0-9][0-9.~+a-z-]*)$ ]] || continue
    since["${BASH_REMATCH[1]}"]=${BASH_REMATCH[2]}
  done <"$out"
fi

{
  echo "libtessarine.so.$major libtessarine$major #MINVER#"
  echo "* Build-Depends-Package: libtessarine-dev"
  nm -D --defined-only "$library" | awk '$2 ~ /^[TDRB]$/ {print $3}' | sort -u |
    while read -r symbol; do
      demangled=$(c++filt "$symbol")
      if [ "$demangled" = "$symbol" ]; then
        entry="$symbol@Base"
      else
        entry="(c++)\"$demangled@Base\""
      fi
      echo " $entry ${since[$entry]:-$version}"
    done
} >"$out.new"
mv "$out.new" "$out"
echo "$out: $(($(wc -l <"$out") - 2)) symbols"
