#!/usr/bin/env bash
# Runs the C++ suite of a sanitized build tree (make test-asan, make test-tsan).
# Every sanitized process, a test or a process it started (the local service, a
# fuzzer), writes its reports to BUILD_DIR/sanitizer-reports/. A report ends the test
# process that made it with a failure; a child's report (the service's exit-time leak
# check, say) would pass unseen, so any report file fails the run.
set -euo pipefail
build_dir=${1:?usage: sanitized-ctest.sh BUILD_DIR [ctest arguments]}
shift
here=$(cd "$(dirname "$0")/.." && pwd)
supp=$here/tests/sanitizers
reports=$(cd "$build_dir" && pwd)/sanitizer-reports
rm -rf "$reports"
mkdir -p "$reports"

log="log_path=$reports/report"
# A small quarantine: the default (256 MB of freed memory kept aside) would fail the tests
# that bound the client's memory against hostile peers.
export ASAN_OPTIONS="$log:abort_on_error=1:detect_stack_use_after_return=0:strict_string_checks=1:detect_leaks=1:quarantine_size_mb=8"
export LSAN_OPTIONS="$log:suppressions=$supp/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="$log:print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="$log:suppressions=$supp/tsan.supp:halt_on_error=1:second_deadlock_stack=1"

# Left to the normal run: the UI's own tests (JavaScript), and the tests that start the
# application's window (WebKit's web and network processes are not sanitized, and the
# window's GTK/WebKit stack is not built for it). The sanitized tree does not build
# their executables, so the end-to-end groups stand as NAME_NOT_BUILT placeholders; the
# unit tests that open a GTK window are left out by name.
# The minute-long stall bounds the real client's memory, which ASan's own bookkeeping
# would exceed; the normal run has it.
excluded='^(ui_unit_tests|window_smoke|install_layout|package_smoke|tray\..*|PresentOnlyChanges\..*|.*_NOT_BUILT|.*AMinuteLongStall.*)$'

status=0
ctest --test-dir "$build_dir" --output-on-failure --parallel 2 -E "$excluded" "$@" || status=$?

shopt -s nullglob
found=("$reports"/report.*)
if [ ${#found[@]} -gt 0 ]; then
  for report in "${found[@]}"; do
    echo "==== sanitizer report: $report"
    cat "$report"
  done
  echo "sanitized run: ${#found[@]} sanitizer report(s) in $reports"
  status=1
fi

# Executions of each fuzzer in this run, from ctest's log.
if [ -f "$build_dir/Testing/Temporary/LastTest.log" ]; then
  awk '/^[0-9]+\/[0-9]+ Test: fuzz\./ { name = $3 }
       /^stat::number_of_executed_units:/ && name { printf "%-22s %12s executions\n", name, $2; name = "" }' \
    "$build_dir/Testing/Temporary/LastTest.log"
fi
exit $status
