#!/usr/bin/env bash
# Lists the C and C++ sources that clang-format (with .clang-format) would
# change.  Changes nothing.  Exit status 1 when any file would change, 0 when
# none would or when clang-format is not installed.
#
#   check-format.sh [FILE...]     (default: the sources git tracks)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

if ! command -v clang-format > /dev/null; then
  echo "format-check: clang-format not installed; skipped"
  exit 0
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

changed=()
for f in "${files[@]}"; do
  [ -f "$f" ] || continue
  if ! clang-format --dry-run --Werror "$f" > /dev/null 2>&1; then
    changed+=("$f")
  fi
done

if [ ${#changed[@]} -eq 0 ]; then
  echo "format-check: ${#files[@]} files, all formatted"
  exit 0
fi
echo "format-check: ${#changed[@]} of ${#files[@]} files differ from .clang-format:"
printf '  %s\n' "${changed[@]}"
echo "  (see the changes with: clang-format FILE | diff FILE -)"
exit 1
