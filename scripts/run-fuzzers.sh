#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build for a bounded time.
#
#   run-fuzzers.sh FUZZ_BUILD_DIR SECONDS [TARGET...]
#
# Each target starts from its generated seeds (<build>/fuzz/seeds/<target>) and
# the malformed inputs of tests/corpus/bad/<target>/, and keeps what it finds
# in <build>/fuzz/corpus/<target>, so later runs go on from there.  A crash,
# leak, timeout or out-of-memory stops with a non-zero status, the end of the
# log and the reproducer (<build>/fuzz/artifacts/).  Reproduce with:
# <build>/fuzz/<target> <artifact>
set -euo pipefail

if [ $# -lt 2 ]; then
  echo "usage: $0 FUZZ_BUILD_DIR SECONDS [TARGET...]" >&2
  exit 2
fi
build=$1 seconds=$2
shift 2
fuzzdir=$build/fuzz
bad_corpus=$(cd "$(dirname "$0")/.." && pwd)/tests/corpus/bad

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for exe in "$fuzzdir"/*_fuzzer; do
    [ -x "$exe" ] && targets+=("$(basename "$exe")")
  done
fi
if [ ${#targets[@]} -eq 0 ]; then
  echo "run-fuzzers: no fuzz targets in $fuzzdir (build the fuzz preset first)" >&2
  exit 1
fi

mkdir -p "$fuzzdir/corpus" "$fuzzdir/artifacts" "$fuzzdir/logs"
status=0
for t in "${targets[@]}"; do
  exe=$fuzzdir/$t
  seeds=$fuzzdir/seeds/$t
  corpus=$fuzzdir/corpus/$t
  log=$fuzzdir/logs/$t.log
  mkdir -p "$corpus" "$seeds"
  extra=() known=0
  if [ -d "$bad_corpus/$t" ]; then
    extra=("$bad_corpus/$t")
    known=$(ls "$bad_corpus/$t" | wc -l)
  fi
  echo "fuzz: $t for ${seconds}s (seeds: $(ls "$seeds" | wc -l), known bad: $known," \
    "corpus: $(ls "$corpus" | wc -l))"
  # -timeout: one input may take at most 10 s; -rss_limit_mb: the library caps
  # each handle at 256 MiB, so 2 GiB means runaway memory.
  if "$exe" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$fuzzdir/artifacts/$t-" "$corpus" "$seeds" "${extra[@]}" > "$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 || true)
    echo "fuzz: $t OK: ${runs:-?} inputs, ${cov:-cov: ?}, corpus now $(ls "$corpus" | wc -l)"
  else
    status=1
    echo "fuzz: $t FAILED; end of $log:"
    tail -n 60 "$log"
    artifact=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log" | tail -1)
    if [ -n "$artifact" ]; then
      echo "fuzz: reproduce with: $exe $artifact"
    fi
  fi
done
exit $status
