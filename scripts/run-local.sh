#!/usr/bin/env bash
# Runs the built application. Without a display it runs on a private virtual one
# (Xvfb) and says so, since nothing will be visible then.
set -euo pipefail
build_dir=${1:-build}
app="$build_dir/parlowick"
[ -x "$app" ] || { echo "No application at $app: run 'make run' from the repository root." >&2; exit 1; }

xvfb_pid=
cleanup() {
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
  [ -n "${display_file:-}" ] && rm -f "$display_file"
}
trap cleanup EXIT

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  display_file=$(mktemp)
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$display_file" >/dev/null 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 100); do [ -s "$display_file" ] && break; sleep 0.1; done
  [ -s "$display_file" ] || { echo "No display, and the virtual display (Xvfb) did not start." >&2; exit 1; }
  export DISPLAY=":$(head -n1 "$display_file")"
  echo "No display found: running Parlowick on a virtual display ($DISPLAY, Xvfb). Nothing will be visible; stop it with Ctrl+C."
fi

"$app" &
app_pid=$!
trap 'kill "$app_pid" 2>/dev/null || true' INT TERM
wait "$app_pid" || status=$?
wait "$app_pid" 2>/dev/null || true
exit "${status:-0}"
