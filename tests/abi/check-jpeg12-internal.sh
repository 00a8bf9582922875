#!/usr/bin/env bash
# Fails when a shared library exports anything of the 12-bit libjpeg.
#
#   check-jpeg12-internal.sh RENAME_HEADER LIBRARY [PROBE_LIBRARY]
#
# RENAME_HEADER is the quarvel_jpeg12_rename.h of scripts/build-jpeg12.sh: its
# lines `#define NAME PREFIXED` list every global symbol of the archive.  None
# of the names, renamed or not, may be a dynamic symbol of LIBRARY.
# PROBE_LIBRARY is the same library linked with the whole archive: it must
# hold the archive (its symbol table has the renamed functions), export none of
# it, and export exactly what LIBRARY exports.
set -euo pipefail
export LC_ALL=C

if [ $# -lt 2 ] || [ $# -gt 3 ]; then
  echo "usage: $0 RENAME_HEADER LIBRARY [PROBE_LIBRARY]" >&2
  exit 2
fi
header=$1 lib=$2 probe=${3:-}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

sed -n 's/^#define \([A-Za-z_][A-Za-z0-9_]*\) \([A-Za-z_][A-Za-z0-9_]*\)$/\1\n\2/p' "$header" |
  sort -u > "$tmp/names"
if [ "$(wc -l < "$tmp/names")" -lt 100 ]; then
  echo "FAIL: $header lists only $(wc -l < "$tmp/names") names; is it the rename header?"
  exit 1
fi

failed=0
exported() {
  nm -D --defined-only "$1" | awk 'NF >= 3 { print $3 }' | sed 's/@.*//' | sort -u
}
check_hidden() {
  exported "$1" > "$tmp/exports"
  comm -12 "$tmp/names" "$tmp/exports" > "$tmp/leaked"
  if [ -s "$tmp/leaked" ]; then
    echo "FAIL: $(basename "$1") exports symbols of the 12-bit libjpeg:"
    sed 's/^/  /' "$tmp/leaked"
    failed=1
  fi
}

check_hidden "$lib"
if [ -n "$probe" ]; then
  check_hidden "$probe"
  # The archive really is inside the probe: its functions are local symbols there.
  nm "$probe" | awk '{ print $NF }' > "$tmp/probe_all"
  for f in quarvel12_jpeg_CreateDecompress quarvel12_jpeg_read_scanlines \
      quarvel12_jpeg_write_raw_data; do
    if ! grep -qx "$f" "$tmp/probe_all"; then
      echo "FAIL: $(basename "$probe") does not contain $f; the archive was not linked in"
      failed=1
    fi
  done
  nm -D --defined-only --with-symbol-versions "$lib" | awk '{ print $NF }' | sort > "$tmp/lib"
  nm -D --defined-only --with-symbol-versions "$probe" | awk '{ print $NF }' | sort > "$tmp/probe"
  if ! diff -u --label "$(basename "$lib")" --label "$(basename "$probe")" "$tmp/lib" \
      "$tmp/probe"; then
    echo "FAIL: linking the 12-bit libjpeg changes what the library exports"
    failed=1
  fi
fi

if [ $failed -ne 0 ]; then
  exit 1
fi
echo "OK: nothing of the 12-bit libjpeg is exported by $(basename "$lib")${probe:+ or $(basename "$probe")}"
