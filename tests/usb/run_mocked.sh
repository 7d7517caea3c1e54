#!/bin/sh
# Runs a test program with umockdev's library preloaded; see area.cmake.
here=$(cd "$(dirname "$0")" && pwd)
ASAN_OPTIONS="verify_asan_link_order=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
TSAN_OPTIONS="suppressions=$here/tsan.supp${TSAN_OPTIONS:+:$TSAN_OPTIONS}"
export ASAN_OPTIONS TSAN_OPTIONS
exec umockdev-wrapper "$@"
