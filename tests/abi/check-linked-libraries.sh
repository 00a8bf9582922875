#!/usr/bin/env bash
# Fails when a shared library loads anything beyond its permitted dependencies.
#
#   check-linked-libraries.sh LIBRARY [EXTRA_ALLOWED_REGEX]
#
# Permitted: the C and C++ runtime (libc, libm, libstdc++, libgcc_s, the dynamic
# loader, the vDSO, libpthread, libdl, librt), zlib, libjpeg, liblzma, libzstd,
# libwebp and libsharpyuv (which libwebp may pull in).  EXTRA_ALLOWED_REGEX adds
# sonames (an extended regex matched against the start of the soname), e.g. the
# sanitizer runtimes or libquarvel for libquarvelstream.  Every library ldd
# lists counts, including indirect ones, so any other library that creeps in
# through any path makes this fail.
set -euo pipefail
export LC_ALL=C

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: $0 LIBRARY [EXTRA_ALLOWED_REGEX]" >&2
  exit 2
fi
lib=$1
extra=${2:-}
name=$(basename "$lib")

allowed='linux-vdso|linux-gate|ld-linux[^ ]*|libc|libm|libstdc\+\+|libgcc_s|libpthread|libdl|librt'
allowed+='|libz|libjpeg|liblzma|libzstd|libwebp|libsharpyuv'
if [ -n "$extra" ]; then
  allowed+="|$extra"
fi
pattern="^($allowed)\\.so([.0-9]*)?\$"

if ! out=$(ldd "$lib" 2>&1); then
  # ldd exits non-zero for a library without dependencies on some systems.
  if ! grep -q 'statically linked' <<< "$out"; then
    echo "FAIL: ldd $lib failed:"
    echo "$out"
    exit 1
  fi
fi

failed=0
count=0
while read -r line; do
  [ -z "$line" ] && continue
  case $line in
    *"statically linked"*) continue ;;
  esac
  soname=${line%% *}
  soname=${soname##*/}
  count=$((count + 1))
  if [[ $line == *"not found"* ]]; then
    echo "FAIL: $name needs $soname, which is not found"
    failed=1
  elif ! [[ $soname =~ $pattern ]]; then
    echo "FAIL: $name loads $soname, which is not a permitted dependency ($line)"
    failed=1
  fi
done <<< "$out"

if [ $failed -ne 0 ]; then
  echo "full ldd output of $lib:"
  echo "$out"
  exit 1
fi
echo "OK: $name loads only permitted libraries ($count entries):"
echo "$out" | sed 's/ (0x[0-9a-f]*)$//'
