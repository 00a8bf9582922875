#!/usr/bin/env bash
# Runs clang-tidy (configured by .clang-tidy, where every finding is an error)
# over the library's sources (src/) as compiled in BUILD_DIR, JOBS files at a
# time.  Lists each finding once: a header's findings repeat in every source
# that includes it.  Exit status 1 when there is any finding.
#
#   run-tidy.sh BUILD_DIR [JOBS]
#
# The whole output of clang-tidy goes to BUILD_DIR/tidy.log.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:?usage: run-tidy.sh BUILD_DIR [JOBS]}
jobs=${2:-$(nproc 2> /dev/null || echo 2)}
build=$(cd "$build" && pwd)

for tool in clang-tidy run-clang-tidy; do
  if ! command -v "$tool" > /dev/null; then
    echo "tidy: $tool not installed (scripts/install-deps.sh installs it)" >&2
    exit 2
  fi
done
if [ ! -f "$build/compile_commands.json" ]; then
  echo "tidy: no $build/compile_commands.json; configure the build first" >&2
  exit 2
fi

log=$build/tidy.log
status=0
run-clang-tidy -quiet -j "$jobs" -p "$build" "$root/src/" > "$log" 2>&1 || status=$?

# run-clang-tidy colours its output even into a file.
findings=$(sed 's/\x1b\[[0-9;]*m//g' "$log" |
  grep -E '^[^ ]+:[0-9]+:[0-9]+: (warning|error): ' | sed "s|^$root/||" | sort -u -t: -k1,1 -k2,2n -k3,3n || true)
sources=$(grep -c '"file": "'"$root"'/src/' "$build/compile_commands.json" || true)

if [ -n "$findings" ]; then
  printf '%s\n' "$findings"
  echo "tidy: $(printf '%s\n' "$findings" | wc -l) findings over $sources sources (full output: $log)"
  exit 1
fi
if [ "$status" -ne 0 ]; then
  cat "$log"
  echo "tidy: clang-tidy failed (status $status) without a finding; see above"
  exit 1
fi
echo "tidy: $sources sources, no findings"
