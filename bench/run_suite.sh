#!/usr/bin/env bash
# Runs every benchmark of a configured, built tree one after the other and prints one
# table of the figures they measured, each against its goal and its same-run baseline.
# The table also goes to BUILD/bench-results.md; each benchmark's output to BUILD/bench-logs/.
#   bench/run_suite.sh BUILD
# Lengths (environment): BENCH_SESSION_MINUTES (2), BENCH_RECORDING_MINUTES (10),
# BENCH_STALL_SECONDS (20), BENCH_LATENCY_SECONDS (60), BENCH_CAPTURE_SECONDS (30),
# BENCH_STARTUP_RUNS (5), BENCH_GNOME_SECONDS (30, per phase). The speech benchmarks hear with
# BENCH_MODEL (a whisper.cpp model file; the tests' model when unset), the uploads in echo_bench
# with BENCH_RECORDING_MODEL (BENCH_MODEL when unset).
set -u
build=$(cd "${1:?usage: run_suite.sh BUILD}" && pwd)
session_minutes=${BENCH_SESSION_MINUTES:-2}
recording_minutes=${BENCH_RECORDING_MINUTES:-10}
stall_seconds=${BENCH_STALL_SECONDS:-20}
latency_seconds=${BENCH_LATENCY_SECONDS:-60}
capture_seconds=${BENCH_CAPTURE_SECONDS:-30}
startup_runs=${BENCH_STARTUP_RUNS:-5}
gnome_seconds=${BENCH_GNOME_SECONDS:-30}
model=()
[ -n "${BENCH_MODEL:-}" ] && model=(--model "$BENCH_MODEL")
recording_model=()
[ -n "${BENCH_RECORDING_MODEL:-}" ] && recording_model=(--recording-model "$BENCH_RECORDING_MODEL")

logs=$build/bench-logs
rows=$logs/rows
mkdir -p "$logs"
: >"$rows"
started=$(date -u '+%Y-%m-%d %H:%M UTC')
load_before=$(cut -d' ' -f1-3 /proc/loadavg)

# run NAME COMMAND...: its rows into the table, a failure as a row of its own.
run() {
  local name=$1
  shift
  echo "== $name: $*" >&2
  local begin=$SECONDS
  "$@" >"$logs/$name.log" 2>&1
  local status=$?
  grep '^BENCH-ROW|' "$logs/$name.log" | cut -d'|' -f2- | sed "s/^/$name|/" >>"$rows"
  if [ $status -ne 0 ]; then
    echo "$name|$name did not finish (exit $status)|see bench-logs/$name.log|—|failed" >>"$rows"
  fi
  echo "   $((SECONDS - begin)) s" >&2
}

# Google Benchmark's median of one chunk's whole cost in the reader thread.
chunk_row() {
  local ns
  ns=$(awk -F, '$1 == "\"BM_WholeChunk_median\"" { print $3 }' "$logs/audio_chunk.log")
  [ -n "$ns" ] && echo "audio_chunk|reader thread's cost of one 100 ms chunk (median)|$(awk -v ns="$ns" \
    'BEGIN { printf "%.1f µs = %.4f %% of its 100 ms", ns / 1000, ns / 1e6 }')|—|—"
}

b=$build/bench
run audio_chunk bash -c "'$b/audio_chunk_bench' --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_format=csv 2>/dev/null"
chunk_row >>"$rows"
run capture_cpu "$b/capture_cpu_bench" "$capture_seconds"
run coach_latency "$b/coach_latency_bench" "$latency_seconds" --upload-minutes "$recording_minutes"
run session "$b/session_bench" "$session_minutes"
run stall "$b/stall_bench" "$stall_seconds"
run startup "$b/startup_bench" "$build/parlowick" "$b/minimal_webview" "$startup_runs"
run transcription "$b/transcription_bench" "${model[@]}"
run tips "$b/tip_bench" "${model[@]}"
run meaning "$b/meaning_bench" "${model[@]}"
run echo "$b/echo_bench" "${model[@]}" "${recording_model[@]}"
run vad "$b/vad_bench"
run voice "$b/voice_bench"
run gnome "$b/gnome_bench" "$gnome_seconds"

strays=$(bash "$(dirname "$0")/../tests/check_no_strays.sh" "$build" 2>&1)

{
  echo "# Benchmark results"
  echo
  echo "$started on $(nproc) cores, load average $load_before before and $(cut -d' ' -f1-3 /proc/loadavg) after;"
  echo "session $session_minutes min, recording $recording_minutes min, stall $stall_seconds s,"
  echo "latency $latency_seconds s, capture $capture_seconds s, $startup_runs start-ups each."
  echo "Ratios compare with baselines measured in this run; logs in bench-logs/."
  echo
  echo "| Bench | Figure | Value | Goal | Verdict |"
  echo "|---|---|---|---|---|"
  while IFS='|' read -r bench figure value goal verdict; do
    echo "| $bench | $figure | $value | $goal | $verdict |"
  done <"$rows"
  echo
  echo "Stray processes: $strays"
} >"$build/bench-results.md"
cat "$build/bench-results.md"
