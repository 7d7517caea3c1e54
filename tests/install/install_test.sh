#!/usr/bin/env bash
# Installs the build into a scratch DESTDIR and checks that others can use what it installs:
# a program built outside the tree from only the installed headers and pkg-config file (once
# against the shared library, once against the static one) talks to the simulated module
# over a link; a CMake project outside the tree finds the library with find_package, builds
# one of the guide's examples and runs it against the simulated module; the manual page
# renders. (tests/install/package_test.sh judges the Debian packages.)
#
#   install_test.sh BUILD_DIR SOURCE_DIR CXX
set -euo pipefail
build=$1
source=$2
cxx=$3

work=$(mktemp -d /tmp/install_test.XXXXXX)
peer_pid=""
cleanup() {
  if [ -n "$peer_pid" ]; then kill "$peer_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

echo "== install into a scratch DESTDIR"
dest=$work/dest
DESTDIR=$dest cmake --install "$build" --prefix /usr >"$work/install.log" || {
  cat "$work/install.log" >&2
  fail "cmake --install failed"
}
for f in usr/bin/updater usr/share/man/man1/updater.1.gz \
  usr/share/bash-completion/completions/updater usr/lib/udev/rules.d/60-tessarine.rules \
  usr/include/tessarine/link/aLink.h usr/include/tessarine/link/aPacket.h; do
  [ -e "$dest/$f" ] || fail "$f is not installed"
done
# The library and its pkg-config file lie in the libdir the build was configured with.
install_libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:[A-Z]*=//p' "$build/CMakeCache.txt")
[ -n "$install_libdir" ] || fail "no CMAKE_INSTALL_LIBDIR in $build/CMakeCache.txt"
pc=$dest/usr/$install_libdir/pkgconfig/tessarine.pc
cmake_package=$dest/usr/$install_libdir/cmake/tessarine
for f in "$pc" "$dest/usr/$install_libdir/libtessarine.a" "$dest/usr/$install_libdir/libtessarine.so" \
  "$cmake_package/tessarineConfig.cmake" "$cmake_package/tessarineConfigVersion.cmake"; do
  [ -e "$f" ] || fail "${f#"$dest"/} is not installed"
done
# The Debian packages' copyright and changelog files are for the packages alone.
if [ -e "$dest/usr/share/doc" ]; then fail "a plain install writes usr/share/doc"; fi

echo "== the udev rule names the modules' vendor and the i.MX boot ROM"
rules=$dest/usr/lib/udev/rules.d/60-tessarine.rules
grep -q 'ATTR{idVendor}=="f7e5".*GROUP="plugdev"' "$rules" || fail "no rule for vendor f7e5"
grep -q 'ATTRS{idVendor}=="1fc9", ATTRS{idProduct}=="0130".*GROUP="plugdev"' "$rules" ||
  fail "no rule for the i.MX boot ROM"

echo "== the manual page renders without warnings"
if command -v groff >/dev/null; then
  warnings=$(zcat "$dest/usr/share/man/man1/updater.1.gz" | groff -man -Tutf8 -ww -z 2>&1)
  [ -z "$warnings" ] || fail "groff warns: $warnings"
fi
bash -n "$dest/usr/share/bash-completion/completions/updater" || fail "completion does not parse"

echo "== a program outside the tree, built from the installed files"
export PKG_CONFIG_PATH
PKG_CONFIG_PATH=$(dirname "$pc")
cflags=$(pkg-config --cflags tessarine)
libdir=$(pkg-config --variable=libdir tessarine)
case $cflags in *"$source"*) fail "pkg-config points into the source tree: $cflags" ;; esac
mkdir "$work/outside"
cp "$source/tests/install/consumer/link_echo.cpp" "$work/outside/"
cd "$work/outside"
# shellcheck disable=SC2086 # the flags are words
"$cxx" -std=c++17 -Wall -Werror -c link_echo.cpp -o link_echo.o $cflags
# shellcheck disable=SC2086
"$cxx" link_echo.o -o link_echo_shared $(pkg-config --libs tessarine)
# Static linking of the library alone: its private requirements, as shared libraries (their
# own static forms pull in more than a machine has).
requires=$(pkg-config --print-requires-private tessarine | awk '{print $1}')
# shellcheck disable=SC2086
static_libs="$(pkg-config --libs $requires) -pthread"
# shellcheck disable=SC2086
"$cxx" link_echo.o -o link_echo_static "$libdir/libtessarine.a" $static_libs
LD_LIBRARY_PATH=$libdir ldd ./link_echo_shared >shared.ldd
grep -q "$libdir/libtessarine.so" shared.ldd || fail "link_echo_shared does not load the installed library"
ldd ./link_echo_static >static.ldd
if grep -q libtessarine static.ldd; then fail "link_echo_static is not static"; fi

echo "== a CMake project outside the tree, through find_package(tessarine)"
consumer=$work/cmake-consumer
mkdir "$consumer"
cp "$source/tests/install/consumer/CMakeLists.txt" "$source/examples/request_reply.cpp" "$consumer/"
configure() { # configure VERSION: configures a fresh build of the consumer asking for VERSION
  rm -rf "$consumer/build"
  cmake -S "$consumer" -B "$consumer/build" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_PREFIX_PATH="$dest/usr" -DTESSARINE_VERSION="$1" >"$work/consumer.log" 2>&1
}
# Same major version: any 2.x serves a program written against 2.0; 3 finds nothing.
major=$(sed -n 's/^set(PACKAGE_VERSION "\([0-9]*\)\..*/\1/p' "$cmake_package/tessarineConfigVersion.cmake")
[ -n "$major" ] || fail "no version in tessarineConfigVersion.cmake"
if configure "$((major + 1))"; then fail "find_package(tessarine $((major + 1))) found version $major"; fi
configure "$major.0" || {
  cat "$work/consumer.log" >&2
  fail "find_package(tessarine $major.0) failed"
}
cmake --build "$consumer/build" >"$work/consumer-build.log" 2>&1 || {
  cat "$work/consumer-build.log" >&2
  fail "the CMake consumer does not build"
}
grep -q "$source" "$consumer/build/CMakeCache.txt" && fail "the CMake consumer points into the source tree"
LD_LIBRARY_PATH=$libdir ldd "$consumer/build/request_reply" >"$work/consumer.ldd"
grep -q "$libdir/libtessarine.so" "$work/consumer.ldd" ||
  fail "the CMake consumer does not load the installed library"
ldd "$consumer/build/request_reply_static" >"$work/consumer-static.ldd"
if grep -q libtessarine "$work/consumer-static.ldd"; then
  fail "tessarine::tessarine_static is not static"
fi

echo "== the programs open a link to the simulated module"
serial=5EED$(printf '%04X' $(($$ % 65536)))
coproc PEER { exec "$build/peers/simmodule_peer" --tcp --address 8 --identity --serial "$serial" \
  --lifetime 120; }
peer_pid=$PEER_PID
read -r -t 30 word port <&"${PEER[0]}" || fail "the simulated module did not start"
[ "$word" = port ] || fail "unexpected first line from the simulated module: $word $port"
LD_LIBRARY_PATH=$libdir timeout 60 ./link_echo_shared "$port" 8 || fail "shared: no echo"
timeout 60 ./link_echo_static "$port" 8 || fail "static: no echo"
LD_LIBRARY_PATH=$libdir timeout 60 "$consumer/build/request_reply" 127.0.0.1 "$port" "$serial" ||
  fail "the CMake consumer gets no reply"
timeout 60 "$consumer/build/request_reply_static" 127.0.0.1 "$port" "$serial" ||
  fail "the static CMake consumer gets no reply"
exec {PEER[1]}>&-
wait "$peer_pid" || true
peer_pid=""

echo "PASS"
