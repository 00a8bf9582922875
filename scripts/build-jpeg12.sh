#!/usr/bin/env bash
# Builds the 12-bit libjpeg that the JPEG codec uses for 12-bit samples.
#
#   build-jpeg12.sh [OUTDIR]      (default: <source>/out/deps/jpeg12)
#
# The system libjpeg-turbo has no 12-bit entry points, so this builds a second
# copy from Debian's own source package of the same version, with 12-bit
# samples, as a static position-independent archive.  Every global symbol it
# defines is renamed with the prefix quarvel12_, so the archive can sit in
# libquarvel.so beside the system 8-bit library without a clash; the version
# script of libquarvel keeps all of it internal.
#
# Produces:
#   OUTDIR/include/  jpeglib.h jconfig.h jmorecfg.h jerror.h of the 12-bit build,
#                    and quarvel_jpeg12_rename.h (`#define jpeg_x quarvel12_jpeg_x`
#                    for every global symbol; include it before jpeglib.h)
#   OUTDIR/lib/libjpeg12.a
#   OUTDIR/bin/cjpeg12, OUTDIR/bin/djpeg12   (the 12-bit build's own tools)
#
# A second run with the outputs present and the same script version does
# nothing.  Needs root (or sudo) only the first time, to add a deb-src entry
# for the running release and to install dpkg-dev when it is missing.
set -euo pipefail

# Bump when the outputs change, so existing builds are redone.
readonly SCRIPT_VERSION=1
readonly PREFIX=quarvel12_

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
outdir=${1:-$root/out/deps/jpeg12}
mkdir -p "$outdir"
outdir=$(cd "$outdir" && pwd)
stamp=$outdir/.stamp
stamp_text="build-jpeg12 version $SCRIPT_VERSION"

outputs_present() {
  local f
  for f in include/jpeglib.h include/jconfig.h include/jmorecfg.h include/jerror.h \
      include/quarvel_jpeg12_rename.h lib/libjpeg12.a bin/cjpeg12 bin/djpeg12; do
    [ -s "$outdir/$f" ] || return 1
  done
  [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$stamp_text" ]
}

if outputs_present; then
  echo "12-bit libjpeg is up to date in $outdir"
  exit 0
fi

# One build at a time per output directory.
exec 9> "$outdir/.lock"
flock 9
if outputs_present; then
  echo "12-bit libjpeg is up to date in $outdir"
  exit 0
fi

run_as_root() {
  if [ "$(id -u)" -eq 0 ]; then
    "$@"
  elif command -v sudo > /dev/null; then
    sudo "$@"
  else
    echo "build-jpeg12: needs root for: $*" >&2
    exit 1
  fi
}
apt_root() {
  # Another apt run may hold the lock for a while: wait for it.
  run_as_root env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 "$@"
}

# --- Source entry and tools ----------------------------------------------------

src_list=/etc/apt/sources.list.d/quarvel-deb-src.sources
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
if [ -z "$codename" ]; then
  echo "build-jpeg12: cannot tell the Debian release from /etc/os-release" >&2
  exit 1
fi

# deb-src stanzas for the running release, copied from the binary entries so
# that they use the same archive, suites and keys.  Prints nothing when the
# machine has no deb822 entry for the release.
deb_src_stanzas() {
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && [ "$f" != "$src_list" ] || continue
    awk -v release="$codename" '
      function flush() {
        if (n > 0 && is_deb && for_release) {
          print "Types: deb-src"
          for (i = 1; i <= n; i++) print lines[i]
          print ""
        }
        n = 0; is_deb = 0; for_release = 0
      }
      /^[ \t]*$/ { flush(); next }
      /^#/ { next }
      /^Types:/ { if ($0 ~ /[ \t]deb([ \t]|$)/) is_deb = 1; next }
      /^Suites:/ { for (i = 2; i <= NF; i++) if ($i == release || index($i, release "-") == 1) for_release = 1 }
      /^Enabled:/ { if ($2 == "no") for_release = 0 }
      { lines[++n] = $0 }
      END { flush() }
    ' "$f"
  done
}

have_source_entry() {
  apt-cache showsrc --only-source libjpeg-turbo 2> /dev/null | grep -q '^Package: libjpeg-turbo'
}

if ! have_source_entry; then
  if [ ! -f "$src_list" ]; then
    stanzas=$(deb_src_stanzas)
    if [ -z "$stanzas" ]; then
      echo "build-jpeg12: no deb822 entry for $codename in /etc/apt/sources.list.d to derive" \
        "a deb-src entry from" >&2
      exit 1
    fi
    echo "Adding deb-src entries for $codename in $src_list"
    printf '# Source packages for scripts/build-jpeg12.sh (Quarvel).\n%s\n' "$stanzas" |
      run_as_root tee "$src_list" > /dev/null
  fi
  # Fetch only the source indexes; the binary ones stay as they are.
  for attempt in 1 2 3; do
    if apt_root update -o Dir::Etc::sourcelist="$src_list" -o Dir::Etc::sourceparts=- \
        -o APT::Get::List-Cleanup=0; then
      break
    fi
    if [ "$attempt" -eq 3 ]; then
      echo "build-jpeg12: apt-get update of the source entries failed" >&2
      exit 1
    fi
    sleep 5
  done
  if ! have_source_entry; then
    echo "build-jpeg12: libjpeg-turbo source package not found after adding $src_list" >&2
    exit 1
  fi
fi

missing=()
command -v dpkg-source > /dev/null || missing+=(dpkg-dev)
command -v cmake > /dev/null || missing+=(cmake)
command -v objcopy > /dev/null || missing+=(binutils)
command -v cc > /dev/null || missing+=(build-essential)
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing ${missing[*]}"
  apt_root install -y --no-install-recommends "${missing[@]}"
fi

# --- Source and build -----------------------------------------------------------

work=$outdir/work
rm -rf "$work"
mkdir -p "$work"
log=$outdir/build.log
: > "$log"
fail() {
  echo "build-jpeg12: $1 (last lines of $log):" >&2
  tail -n 30 "$log" >&2
  exit 1
}

# The same version as the system 8-bit library when it is installed.
version=$(dpkg-query -W -f='${source:Version}' libjpeg62-turbo-dev 2> /dev/null || true)
srcpkg=libjpeg-turbo${version:+=$version}
fetch_source() {
  (cd "$work" && apt-get -o APT::Sandbox::User="$(id -un)" source --only-source "$1") >> "$log" 2>&1
}
echo "Fetching the source package $srcpkg"
if ! fetch_source "$srcpkg"; then
  # The archive may no longer carry that exact version; any libjpeg-turbo 2.x
  # of the release builds the same 12-bit interface.
  [ "$srcpkg" != libjpeg-turbo ] || fail "apt-get source libjpeg-turbo failed"
  echo "build-jpeg12: $srcpkg is not available, fetching the release's libjpeg-turbo" >&2
  fetch_source libjpeg-turbo || fail "apt-get source libjpeg-turbo failed"
fi
src=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name 'libjpeg-turbo-*' | head -n 1)
[ -n "$src" ] && [ -f "$src/CMakeLists.txt" ] || fail "no unpacked source tree in $work"

jobs=${JOBS:-$(nproc 2> /dev/null || echo 2)}
build=$work/build
echo "Building the 12-bit libjpeg ($(basename "$src"), $jobs jobs)"
generator=()
command -v ninja > /dev/null && generator=(-G Ninja)
# 12-bit samples rule out the SIMD code and the TurboJPEG and Java wrappers.
cmake -S "$src" -B "$build" "${generator[@]}" \
  -DCMAKE_BUILD_TYPE=Release \
  -DWITH_12BIT=1 -DENABLE_SHARED=0 -DENABLE_STATIC=1 -DWITH_SIMD=0 \
  -DWITH_TURBOJPEG=0 -DWITH_JAVA=0 \
  -DCMAKE_POSITION_INDEPENDENT_CODE=ON >> "$log" 2>&1 || fail "cmake configure failed"
cmake --build "$build" -j "$jobs" --target jpeg-static cjpeg-static djpeg-static >> "$log" 2>&1 ||
  fail "cmake build failed"

archive=$build/libjpeg.a
[ -f "$archive" ] || fail "the build made no libjpeg.a"
grep -q 'BITS_IN_JSAMPLE  *12' "$build/jconfig.h" || fail "the build is not a 12-bit build"

# --- Rename every global symbol ----------------------------------------------

# Defined global symbols (any type in upper case except U, which is undefined).
nm -g --defined-only --format=posix "$archive" 2> /dev/null |
  awk 'NF >= 2 && $2 ~ /^[A-TV-Z]$/ { print $1 }' | LC_ALL=C sort -u > "$work/symbols"
[ -s "$work/symbols" ] || fail "no global symbols found in $archive"
if grep -v '^[A-Za-z_][A-Za-z0-9_]*$' "$work/symbols" > /dev/null; then
  fail "unexpected symbol names in $archive"
fi
awk -v p="$PREFIX" '{ print $1, p $1 }' "$work/symbols" > "$work/redefine"

stage=$work/stage
mkdir -p "$stage/include" "$stage/lib" "$stage/bin"
objcopy --redefine-syms="$work/redefine" "$archive" "$stage/lib/libjpeg12.a" >> "$log" 2>&1 ||
  fail "objcopy failed"
left=$(nm -g --defined-only --format=posix "$stage/lib/libjpeg12.a" 2> /dev/null |
  awk -v p="$PREFIX" 'NF >= 2 && $2 ~ /^[A-TV-Z]$/ && index($1, p) != 1 { print $1 }')
[ -z "$left" ] || fail "symbols left without the prefix: $left"

{
  echo "/* Generated by scripts/build-jpeg12.sh: the global symbols of the 12-bit libjpeg"
  echo " * carry the prefix $PREFIX so that it links beside the 8-bit one.  Include"
  echo " * this before the 12-bit jpeglib.h. */"
  echo "#ifndef QUARVEL_JPEG12_RENAME_H"
  echo "#define QUARVEL_JPEG12_RENAME_H"
  awk -v p="$PREFIX" '{ printf "#define %s %s%s\n", $1, p, $1 }' "$work/symbols"
  echo "#endif"
} > "$stage/include/quarvel_jpeg12_rename.h"

cp "$src/jpeglib.h" "$src/jmorecfg.h" "$src/jerror.h" "$build/jconfig.h" "$stage/include/"

# A function the headers declare but the rename misses would bind silently to
# the 8-bit library: every declared function must come out with the prefix.
declared=$(printf '#include "quarvel_jpeg12_rename.h"\n#include "jpeglib.h"\n#include "jerror.h"\n' |
  cc -E -P -I "$stage/include" -x c - 2>> "$log" | tr '\n' ' ' | tr ';' '\n' |
  sed -n 's/^ *extern [^(]*[ *]\([A-Za-z_][A-Za-z0-9_]*\) *(.*/\1/p' | LC_ALL=C sort -u) ||
  fail "cannot preprocess the 12-bit headers"
[ -n "$declared" ] || fail "found no function declarations in the 12-bit jpeglib.h"
unrenamed=$(grep -v "^$PREFIX" <<< "$declared" || true)
[ -z "$unrenamed" ] || fail "declared but not defined by the archive: $unrenamed"

cp "$build/cjpeg-static" "$stage/bin/cjpeg12"
cp "$build/djpeg-static" "$stage/bin/djpeg12"

renamed=$(wc -l < "$work/symbols")
rm -rf "$outdir/include" "$outdir/lib" "$outdir/bin"
mv "$stage/include" "$stage/lib" "$stage/bin" "$outdir/"
rm -rf "$work"
echo "$stamp_text" > "$stamp"
echo "12-bit libjpeg built in $outdir ($renamed symbols renamed with $PREFIX)"
