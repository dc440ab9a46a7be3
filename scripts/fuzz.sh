#!/usr/bin/env bash
# Runs each fuzzer of a PARLOWICK_FUZZ build for SECONDS, one after the other, from
# its seed corpus (fuzz/corpus/NAME, never written to) and the corpus it grew before
# (BUILD_DIR/fuzz/corpus/NAME). Crashing inputs land in BUILD_DIR/fuzz/crashes/.
set -uo pipefail
build_dir=${1:?usage: fuzz.sh BUILD_DIR SECONDS}
seconds=${2:?usage: fuzz.sh BUILD_DIR SECONDS}
here=$(cd "$(dirname "$0")/.." && pwd)
export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

status=0
summary=""
for fuzzer in "$build_dir"/fuzz/*_fuzzer; do
  name=$(basename "$fuzzer" _fuzzer)
  work=$build_dir/fuzz/corpus/$name
  mkdir -p "$work" "$build_dir/fuzz/crashes"
  log=$build_dir/fuzz/$name.log
  echo "fuzz: $name for ${seconds}s (log: $log)"
  "$fuzzer" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$build_dir/fuzz/crashes/$name-" "$work" "$here/fuzz/corpus/$name" >"$log" 2>&1
  rc=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  result=ok
  if [ "$rc" -ne 0 ]; then result="FAILED (exit $rc)"; status=1; fi
  summary+=$(printf '%-18s %12s executions  %s' "$name" "${runs:-?}" "$result")$'\n'
done
printf '\n%s' "$summary"
exit $status
