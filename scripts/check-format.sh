#!/usr/bin/env bash
# Lists the C and C++ sources that clang-format (with .clang-format) would
# change, and exits with status 1 when there is any; changes nothing.  With
# --fix, rewrites those files in place instead (make format).
#
#   check-format.sh [--fix] [FILE...]     (default: the sources git tracks)
#
# The layout clang-format produces differs between its major versions; the
# tree is formatted with the one Debian 12 ships (14).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

fix=false
if [ "${1:-}" = --fix ]; then
  fix=true
  shift
fi

if ! command -v clang-format > /dev/null; then
  echo "format-check: clang-format not installed (scripts/install-deps.sh installs it)" >&2
  exit 2
fi
version=$(clang-format --version | sed -E 's/.*version ([0-9]+).*/\1/')
if [ "$version" != 14 ]; then
  echo "format-check: note: clang-format $version, the tree is formatted with 14"
fi

files=("$@")
if [ ${#files[@]} -eq 0 ]; then
  if git rev-parse --is-inside-work-tree > /dev/null 2>&1; then
    mapfile -t files < <(git ls-files -- '*.c' '*.cpp' '*.h' '*.hpp')
  else
    mapfile -t files < <(find src include tests examples fuzz bench -type f \
      \( -name '*.c' -o -name '*.cpp' -o -name '*.h' -o -name '*.hpp' \) | sort)
  fi
fi
existing=()
for f in "${files[@]}"; do
  [ -f "$f" ] && existing+=("$f")
done
files=("${existing[@]}")
if [ ${#files[@]} -eq 0 ]; then
  echo "format-check: no files"
  exit 0
fi

# One clang-format run over all files; each difference is reported as
# FILE:LINE:COL: error: ... [-Wclang-format-violations].
status=0
report=$(clang-format --dry-run --Werror "${files[@]}" 2>&1) || status=$?
mapfile -t changed < <(printf '%s\n' "$report" |
  sed -nE 's/^(.+):[0-9]+:[0-9]+: error: .*\[-Wclang-format-violations\]$/\1/p' | sort -u)
if [ "$status" -ne 0 ] && [ ${#changed[@]} -eq 0 ]; then
  printf '%s\n' "$report" >&2
  echo "format-check: clang-format failed (status $status)" >&2
  exit 2
fi

if [ ${#changed[@]} -eq 0 ]; then
  echo "format-check: ${#files[@]} files, all formatted"
  exit 0
fi
if $fix; then
  clang-format -i "${changed[@]}"
  echo "format: reformatted ${#changed[@]} of ${#files[@]} files:"
  printf '  %s\n' "${changed[@]}"
  exit 0
fi
echo "format-check: ${#changed[@]} of ${#files[@]} files differ from .clang-format:"
printf '  %s\n' "${changed[@]}"
echo "  (see the changes with: clang-format FILE | diff FILE -; rewrite them with: make format)"
exit 1
