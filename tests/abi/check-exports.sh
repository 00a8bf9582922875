#!/usr/bin/env bash
# Compares the dynamic symbols a shared library defines with a checked-in list.
#
#   check-exports.sh LIBRARY SYMBOLS_FILE SONAME VERSION_NODE...
#
# SYMBOLS_FILE holds one NAME@@VERSION line per exported symbol, sorted in the C
# locale (LC_ALL=C sort).  The version nodes themselves (nm type A) are checked
# separately: every VERSION_NODE given must be defined by the library, and the
# library must define no other node.  The SONAME must match exactly.
set -euo pipefail
export LC_ALL=C

if [ $# -lt 3 ]; then
  echo "usage: $0 LIBRARY SYMBOLS_FILE SONAME VERSION_NODE..." >&2
  exit 2
fi
lib=$1 expected_file=$2 soname=$3
shift 3
name=$(basename "$lib")
failed=0
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# The list itself must be well formed, or the diff below is misleading.
if grep -n -v -E '^[A-Za-z_][A-Za-z0-9_]*@@[A-Za-z0-9_.]+$' "$expected_file" > "$tmp/bad"; then
  echo "FAIL: $expected_file has lines that are not NAME@@VERSION:"
  cat "$tmp/bad"
  failed=1
fi
if ! sort -c "$expected_file" 2> "$tmp/sort"; then
  echo "FAIL: $expected_file is not sorted in C locale order ($(cat "$tmp/sort"));"
  echo "      fix it with: LC_ALL=C sort -o $expected_file $expected_file"
  failed=1
fi

nm -D --defined-only --with-symbol-versions "$lib" > "$tmp/nm"
awk '$2 != "A" { print $3 }' "$tmp/nm" | sort > "$tmp/actual"
if ! diff -u --label "expected ($expected_file)" --label "exported by $name" \
    "$expected_file" "$tmp/actual" > "$tmp/diff"; then
  echo "FAIL: the symbols exported by $name differ from $expected_file"
  echo "      '-' lines are listed but not exported (missing definition, or missing from the"
  echo "      version script); '+' lines are exported but not listed (add them to the list and the"
  echo "      version script in the right node, or make them internal)."
  cat "$tmp/diff"
  failed=1
fi

# Version nodes: the absolute (type A) symbols nm shows for them.
awk '$2 == "A" { print $3 }' "$tmp/nm" | sed 's/@.*//' | sort -u > "$tmp/nodes"
printf '%s\n' "$@" | sed '/^$/d' | sort -u > "$tmp/want_nodes"
if ! diff -u --label "expected version nodes" --label "defined by $name" \
    "$tmp/want_nodes" "$tmp/nodes" > "$tmp/nodediff"; then
  echo "FAIL: the version nodes of $name differ from the expected ones"
  cat "$tmp/nodediff"
  failed=1
fi
# Every exported symbol must sit in one of the expected nodes.
sed 's/.*@@//' "$tmp/actual" | sort -u | comm -23 - "$tmp/want_nodes" > "$tmp/stray"
if [ -s "$tmp/stray" ]; then
  echo "FAIL: $name exports symbols under unexpected versions: $(tr '\n' ' ' < "$tmp/stray")"
  failed=1
fi

actual_soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\].*/\1/p')
if [ "$actual_soname" != "$soname" ]; then
  echo "FAIL: SONAME of $name is '${actual_soname:-<none>}', expected '$soname'"
  failed=1
fi

if [ $failed -ne 0 ]; then
  exit 1
fi
echo "OK: $name: $(wc -l < "$tmp/actual") exported symbols, $(wc -l < "$tmp/nodes") version nodes, SONAME $soname"
