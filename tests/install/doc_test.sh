#!/usr/bin/env bash
# The API reference cannot fall behind the headers: doxygen runs over the public headers and
# the guide with every warning an error (an undocumented public name, a parameter documented
# under a wrong name, a broken reference), and each public header carries @file (without it
# doxygen would pass over the file's undocumented functions in silence).
#
#   doc_test.sh DOXYGEN DOXYFILE INPUT...
set -euo pipefail
doxygen=$1
doxyfile=$2
shift 2

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

for input in "$@"; do
  case $input in
  *.h) grep -q '^/// @file' "$input" || fail "$input has no @file comment" ;;
  esac
done

work=$(mktemp -d /tmp/doc_test.XXXXXX)
trap 'rm -rf "$work"' EXIT
# The build's settings, writing into the scratch directory.
{
  cat "$doxyfile"
  echo "OUTPUT_DIRECTORY = $work"
} >"$work/Doxyfile"
if ! "$doxygen" "$work/Doxyfile" >"$work/doxygen.log" 2>&1; then
  cat "$work/doxygen.log" >&2
  fail "doxygen warns (above)"
fi
[ -s "$work/html/index.html" ] || fail "doxygen wrote no index.html"
# The guide is the main page and shows every example program whole.
for example in find_modules open_link request_reply read_entity stream_callback share_module; do
  grep -q "$example" "$work/html/index.html" || fail "the guide does not show $example"
done
echo PASS
