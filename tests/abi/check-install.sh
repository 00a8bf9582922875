#!/usr/bin/env bash
# Installs a built tree into a temporary prefix, then builds and runs small
# consumers against the installed copy only: one through find_package(Quarvel)
# (CMake package with Quarvel::quarvel and Quarvel::quarvelstream) and one
# through pkg-config (quarvel.pc, quarvelstream.pc).
#
#   check-install.sh BUILD_DIR WORK_DIR CMAKE C_COMPILER CXX_COMPILER LIBDIR "EXTRA_FLAGS"
#
# LIBDIR is the library directory relative to the prefix (CMAKE_INSTALL_LIBDIR);
# EXTRA_FLAGS go to every compile and link (the sanitizer flags of a sanitized
# build, whose runtime must come first in the consumer).
set -euo pipefail

if [ $# -ne 7 ]; then
  echo "usage: $0 BUILD_DIR WORK_DIR CMAKE C_COMPILER CXX_COMPILER LIBDIR EXTRA_FLAGS" >&2
  exit 2
fi
build=$1 work=$2 cmake=$3 cc=$4 cxx=$5 libdir=$6 flags=$7
here=$(cd "$(dirname "$0")" && pwd)
prefix=$work/prefix

step() { echo "--- $*"; }
fail() { echo "FAIL: $*"; exit 1; }

rm -rf "$work"
mkdir -p "$work"

step "cmake --install $build --prefix $prefix"
"$cmake" --install "$build" --prefix "$prefix" > "$work/install.log" || {
  cat "$work/install.log"; fail "cmake --install failed"; }

for f in include/quarvel.h include/quarvelstream.h \
         "$libdir/libquarvel.so" "$libdir/libquarvel.so.4" \
         "$libdir/libquarvelstream.so" "$libdir/libquarvelstream.so.4" \
         "$libdir/pkgconfig/quarvel.pc" "$libdir/pkgconfig/quarvelstream.pc" \
         "$libdir/cmake/Quarvel/QuarvelConfig.cmake" \
         "$libdir/cmake/Quarvel/QuarvelConfigVersion.cmake" \
         "$libdir/cmake/Quarvel/QuarvelTargets.cmake"; do
  [ -e "$prefix/$f" ] || fail "not installed: $f"
done
# Nothing internal may leak into the installed headers.
if [ -n "$(ls "$prefix/include" | grep -v -x -e quarvel.h -e quarvelstream.h)" ]; then
  fail "unexpected installed headers: $(ls "$prefix/include")"
fi

step "find_package(Quarvel) consumer"
"$cmake" -S "$here/consumer" -B "$work/cmake-consumer" -G Ninja \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="$flags" > "$work/cmake-consumer.log" 2>&1 || {
  cat "$work/cmake-consumer.log"; fail "configuring the find_package consumer failed"; }
"$cmake" --build "$work/cmake-consumer" > "$work/cmake-consumer-build.log" 2>&1 || {
  cat "$work/cmake-consumer-build.log"; fail "building the find_package consumer failed"; }
"$work/cmake-consumer/consumer" "$work/cmake-consumer/out.tif" || fail "find_package consumer failed"
"$work/cmake-consumer/stream_consumer" || fail "find_package stream consumer failed"
# The consumer must have used the installed library, not the build tree's.
# (grep -q would close the pipe early and, under pipefail, fail the check.)
ldd "$work/cmake-consumer/consumer" | grep "$prefix/$libdir/libquarvel.so.4" > /dev/null ||
  fail "find_package consumer does not load the installed libquarvel: $(ldd "$work/cmake-consumer/consumer")"

step "pkg-config consumer"
export PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig"
export PKG_CONFIG_LIBDIR="$prefix/$libdir/pkgconfig"
version=$(pkg-config --modversion quarvel) || fail "pkg-config does not find quarvel"
[ "$version" = "4.7.1" ] || fail "quarvel.pc says version $version, expected 4.7.1"
pc_flags=$(pkg-config --cflags --libs quarvel)
pcs_flags=$(pkg-config --cflags --libs quarvelstream) || fail "pkg-config does not find quarvelstream"
echo "pkg-config --cflags --libs quarvel: $pc_flags"
mkdir -p "$work/pc-consumer"
# shellcheck disable=SC2086  # the flags are lists
"$cc" $flags "$here/consumer/consumer.c" $pc_flags -Wl,-rpath,"$prefix/$libdir" \
  -o "$work/pc-consumer/consumer" || fail "building the pkg-config consumer failed"
# shellcheck disable=SC2086
"$cxx" $flags "$here/consumer/stream_consumer.cpp" $pcs_flags -Wl,-rpath,"$prefix/$libdir" \
  -o "$work/pc-consumer/stream_consumer" || fail "building the pkg-config stream consumer failed"
"$work/pc-consumer/consumer" "$work/pc-consumer/out.tif" || fail "pkg-config consumer failed"
"$work/pc-consumer/stream_consumer" || fail "pkg-config stream consumer failed"

echo "OK: installed tree works through find_package and pkg-config"
