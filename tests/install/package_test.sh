#!/usr/bin/env bash
# Makes the Debian packages of the build into a scratch directory and judges them as Debian
# does: each file lies in the package meant for it, dependencies come from the binaries, the
# shared library's package activates the ldconfig trigger and has a symbols file, and lintian
# finds no error and no warning but those named below with the reason they stand. Then a
# program is built against the unpacked development package through pkg-config alone and,
# with CMake, through find_package; dpkg-shlibdeps gives it the library's package at the
# version its symbols came with.
#
#   package_test.sh BUILD_DIR SOURCE_DIR CXX
#
# Exits with 77 (registered as a skip) when lintian is missing.
set -euo pipefail
build=$1
source=$2
cxx=$3

if ! command -v lintian >/dev/null; then
  echo "SKIP: lintian is not installed (scripts/setup.sh installs it)"
  exit 77
fi

work=$(mktemp -d /tmp/package_test.XXXXXX)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
[ -n "$version" ] || fail "no package version in $build/CPackConfig.cmake"
major=${version%%.*}
arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
tool=tessarine-updater
library=libtessarine$major
dev=libtessarine-dev

echo "== cpack makes the three packages"
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/package" >"$work/cpack.log" 2>&1 || {
  cat "$work/cpack.log" >&2
  fail "cpack failed"
}
grep -i 'warning' "$work/cpack.log" && fail "cpack warns (above)"
debs=()
for p in $tool $library $dev; do
  deb=$work/package/${p}_${version}_$arch.deb
  [ -f "$deb" ] || fail "cpack made no $(basename "$deb"): $(ls "$work/package")"
  debs+=("$deb")
  dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' >"$work/$p.contents"
done
made=$(find "$work/package" -maxdepth 1 -name '*.deb' | wc -l)
[ "$made" -eq 3 ] || fail "cpack made $made packages, not 3: $(ls "$work/package")"

echo "== each file lies in its package, and in no other"
lib=/usr/lib/$multiarch
while read -r package pattern; do
  [ -n "$package" ] || continue
  for p in $tool $library $dev; do
    if grep -Eq "^$pattern\$" "$work/$p.contents"; then
      [ "$p" = "$package" ] || fail "$pattern is in $p, not in $package"
      found=yes
    fi
  done
  [ "${found:-}" = yes ] || fail "no package holds $pattern"
  found=
done <<EOF
$tool /usr/bin/updater
$tool /usr/share/man/man1/updater\.1\.gz
$tool /usr/share/bash-completion/completions/updater
$tool /usr/lib/udev/rules\.d/60-tessarine\.rules
$tool /usr/share/doc/$tool/copyright
$tool /usr/share/doc/$tool/changelog\.gz
$library $lib/libtessarine\.so\.$major
$library $lib/libtessarine\.so\.$version
$library /usr/share/doc/$library/copyright
$library /usr/share/doc/$library/changelog\.gz
$dev $lib/libtessarine\.so
$dev $lib/libtessarine\.a
$dev $lib/pkgconfig/tessarine\.pc
$dev $lib/cmake/tessarine/tessarineConfig\.cmake
$dev $lib/cmake/tessarine/tessarineConfigVersion\.cmake
$dev /usr/share/doc/$dev/html/index\.html
$dev /usr/share/doc/$dev/html/aLink_8h\.html
$dev /usr/share/doc-base/$dev\.libtessarine-api
$dev /usr/include/tessarine/link/aLink\.h
$dev /usr/include/tessarine/device/.*\.h
$dev /usr/share/doc/$dev/copyright
$dev /usr/share/doc/$dev/changelog\.gz
EOF
if grep -q '/usr/share/man/man1/updater\.1$' "$work/$tool.contents"; then
  fail "the manual page is not compressed"
fi

echo "== dependencies and control files"
field() { dpkg-deb -f "$1" "$2"; }
tool_depends=$(field "${debs[0]}" Depends)
library_depends=$(field "${debs[1]}" Depends)
dev_depends=$(field "${debs[2]}" Depends)
printf '%s: %s\n' "$tool" "$tool_depends" "$library" "$library_depends" "$dev" "$dev_depends"
# Depends written by dpkg-shlibdeps carry the versions the binaries need.
for library_package in 'libc6 \(>= ' 'libstdc\+\+6 \(>= ' 'libusb-1\.0-0 \(>= ' 'libcurl[0-9a-z-]* \(>= ' \
  'zlib1g \(>= ' 'libhidapi-hidraw0 \(>= ' 'libczmq4 \(>= ' 'libzmq5 \(>= '; do
  [[ $tool_depends =~ (^|, )$library_package ]] || fail "$tool: Depends lacks $library_package"
done
for library_package in 'libc6 \(>= ' 'libstdc\+\+6 \(>= ' 'libusb-1\.0-0 \(>= ' 'libczmq4 \(>= ' 'libzmq5 \(>= '; do
  [[ $library_depends =~ (^|, )$library_package ]] || fail "$library: Depends lacks $library_package"
done
for d in 'libcurl' 'hidapi'; do
  [[ $library_depends != *$d* ]] || fail "$library depends on $d, which only the tool uses"
done
[[ $tool_depends != *libtessarine* ]] || fail "$tool depends on the library it links statically"
[[ $dev_depends =~ (^|, )"$library (= $version)"(,|$) ]] || fail "$dev: Depends lacks $library (= $version)"
for d in libusb-1.0-0-dev libczmq-dev libzmq3-dev; do
  [[ $dev_depends =~ (^|, )$d(,|$) ]] || fail "$dev: Depends lacks $d (tessarine.pc requires its .pc)"
done

# No maintainer scripts: ldconfig runs from the trigger.
mkdir "$work/control"
for i in 0 1 2; do
  dpkg-deb -e "${debs[$i]}" "$work/control/$i"
  for script in preinst postinst prerm postrm; do
    [ ! -e "$work/control/$i/$script" ] || fail "$(basename "${debs[$i]}") has a $script script"
  done
done
if [ -e "$work/control/0/triggers" ] || [ -e "$work/control/2/triggers" ]; then
  fail "a package without the shared library activates a trigger"
fi
grep -qx 'activate-noawait ldconfig' "$work/control/1/triggers" ||
  fail "$library does not activate the ldconfig trigger"
grep -qx "libtessarine $major $library (>= $version)" "$work/control/1/shlibs" ||
  fail "$library has no shlibs line for libtessarine.so.$major"
# The symbols file: every symbol with the version it came with (none newer than this one),
# and the development package named for programs that build against the library.
symbols=$work/control/1/symbols
[ -f "$symbols" ] || fail "$library has no symbols file"
[ "$(head -1 "$symbols")" = "libtessarine.so.$major $library #MINVER#" ] ||
  fail "symbols file header: $(head -1 "$symbols")"
grep -qx "\* Build-Depends-Package: $dev" "$symbols" || fail "the symbols file names no Build-Depends-Package"
for function in aLink_CreateTCPIP aLink_PutPacket aPacketFifo_Put; do
  grep -Eq "^ _Z[0-9]+${function}[A-Za-z0-9_]*@Base [0-9]" "$symbols" ||
    fail "the symbols file lacks $function"
done
newer=$(awk -v v="$version" 'NR > 2 && $NF != v {print $NF}' "$symbols" | sort -u |
  while read -r since; do dpkg --compare-versions "$since" gt "$version" && echo "$since"; done)
[ -z "$newer" ] || fail "symbols newer than the package itself: $newer"
# Every symbol ever listed (dist/) is still exported: programs built against an earlier
# release of this soname call them.
"$source/scripts/check_symbols.sh" "$build/libtessarine.so.$major" \
  "$source/dist/$library.symbols" || fail "the library lost symbols of an earlier release"

echo "== lintian"
# Warnings that stand, as ["PACKAGE TAG"]="why it stands"; every other warning, and every
# error, fails. (None stands now.)
declare -A accepted=()
lintian --fail-on none --display-info --tag-display-limit 0 "${debs[@]}" >"$work/lintian.log" 2>&1 || {
  cat "$work/lintian.log" >&2
  fail "lintian did not run"
}
cat "$work/lintian.log"
unexplained=0
while read -r severity package tag _; do
  case $severity in
  E:) unexplained=$((unexplained + 1)) ;;
  W:) [ -n "${accepted["${package%:} $tag"]:-}" ] || unexplained=$((unexplained + 1)) ;;
  esac
done <"$work/lintian.log"
[ "$unexplained" -eq 0 ] || fail "lintian: $unexplained errors or unexplained warnings (above)"
# The symbols file answers lintian's note about the library's package, and the doc-base
# registration the one about the API reference.
if grep -q 'no-symbols-control-file' "$work/lintian.log"; then
  fail "lintian misses the symbols file of $library"
fi
if grep -q 'possible-documentation-but-no-doc-base-registration' "$work/lintian.log"; then
  fail "lintian misses the doc-base registration of the API reference"
fi

echo "== a program built against the unpacked development package through pkg-config"
root=$work/root
for deb in "${debs[@]}"; do dpkg-deb -x "$deb" "$root"; done
export PKG_CONFIG_PATH=$root$lib/pkgconfig
[ "$(pkg-config --variable=pcfiledir tessarine)" = "$PKG_CONFIG_PATH" ] ||
  fail "pkg-config does not take tessarine.pc from the unpacked package"
cflags=$(pkg-config --cflags tessarine)
libs=$(pkg-config --libs tessarine)
case "$cflags $libs" in *"$root"*) ;; *) fail "pkg-config does not point into the unpacked tree: $cflags $libs" ;; esac
case "$cflags $libs" in *"$source"* | *"$build"*) fail "pkg-config points into the tree: $cflags $libs" ;; esac
mkdir "$work/outside"
cd "$work/outside"
cp "$source/tests/install/consumer/link_echo.cpp" .
# shellcheck disable=SC2086 # the flags are words
"$cxx" -std=c++17 -Wall -Werror link_echo.cpp -o link_echo $cflags $libs
LD_LIBRARY_PATH=$root$lib ldd ./link_echo >link_echo.ldd
grep -q "libtessarine\.so\.$major => $root$lib/libtessarine\.so\.$major" link_echo.ldd ||
  fail "link_echo does not load the packaged library: $(grep tessarine link_echo.ldd)"

echo "== dpkg-shlibdeps reads the library's package and version from its symbols file"
# dpkg-shlibdeps takes the symbols files of packages being built from debian/PACKAGE/DEBIAN.
shlib=$work/shlibdeps
mkdir -p "$shlib/debian/$library/DEBIAN"
: >"$shlib/debian/control"
cp "$symbols" "$shlib/debian/$library/DEBIAN/symbols"
cp -a "$root/usr" "$shlib/debian/$library/"
(cd "$shlib" && dpkg-shlibdeps -O -l"debian/$library$lib" -e"$work/outside/link_echo") \
  >"$work/shlibdeps.out" 2>"$work/shlibdeps.err" || {
  cat "$work/shlibdeps.err" >&2
  fail "dpkg-shlibdeps failed on link_echo"
}
grep -Eq "(=|, )$library \(>= $version\)(,|\$)" "$work/shlibdeps.out" ||
  fail "link_echo does not depend on $library (>= $version): $(cat "$work/shlibdeps.out")"

echo "== a CMake project built against the unpacked packages through find_package"
consumer=$work/cmake-consumer
mkdir "$consumer"
cp "$source/tests/install/consumer/CMakeLists.txt" "$source/examples/request_reply.cpp" "$consumer/"
cmake -S "$consumer" -B "$consumer/build" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_PREFIX_PATH="$root/usr" >"$work/consumer.log" 2>&1 || {
  cat "$work/consumer.log" >&2
  fail "find_package(tessarine) fails against the unpacked packages"
}
grep -q "^tessarine_DIR:PATH=$root$lib/cmake/tessarine\$" "$consumer/build/CMakeCache.txt" ||
  fail "find_package took another tessarine: $(grep '^tessarine_DIR' "$consumer/build/CMakeCache.txt")"
cmake --build "$consumer/build" --target request_reply >"$work/consumer-build.log" 2>&1 || {
  cat "$work/consumer-build.log" >&2
  fail "the CMake consumer does not build against the unpacked packages"
}
echo "PASS"
