#!/usr/bin/env bash
# Runs the C++ suite of a sanitized build tree (make test-asan, make test-tsan).
# Any sanitizer report ends the process that made it with a failure, so the test fails.
set -euo pipefail
build_dir=${1:?usage: sanitized-ctest.sh BUILD_DIR [ctest arguments]}
shift
here=$(cd "$(dirname "$0")/.." && pwd)
supp=$here/tests/sanitizers

export ASAN_OPTIONS="abort_on_error=1:detect_stack_use_after_return=0:strict_string_checks=1:detect_leaks=1"
export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="suppressions=$supp/tsan.supp:halt_on_error=1:second_deadlock_stack=1"

# The UI's own tests are JavaScript; the normal build runs them.
exec ctest --test-dir "$build_dir" --output-on-failure --parallel 2 -E '^ui_unit_tests$' "$@"
