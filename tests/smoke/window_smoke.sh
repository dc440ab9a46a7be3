#!/usr/bin/env bash
# Starts the real executable on a private virtual display and checks its X11 window:
# title, 400 x 620 (or the sign-in view's 400 x 400) at (20, 80), no decorations, above others, no taskbar entry.
set -uo pipefail
app=${1:?usage: window_smoke.sh PATH-TO-PARLOWICK}

work=$(mktemp -d /tmp/parlowick-smoke-XXXXXX)
xvfb_pid= app_pid=
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null && wait "$app_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; echo "--- app output"; cat "$work/app.log" 2>/dev/null; exit 1; }

# -displayfd lets Xvfb pick a free display number and tell us which.
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || fail "Xvfb did not start"
export DISPLAY=":$(head -n1 "$work/display")"

mkdir -p "$work/home" "$work/run" && chmod 700 "$work/run"
HOME="$work/home" XDG_DATA_HOME="$work/home/data" XDG_CACHE_HOME="$work/home/cache" XDG_RUNTIME_DIR="$work/run" \
  NO_AT_BRIDGE=1 DBUS_SESSION_BUS_ADDRESS=disabled: "$app" >"$work/app.log" 2>&1 &
app_pid=$!

id=
for _ in $(seq 300); do
  id=$(xwininfo -root -tree 2>/dev/null | awk '$2 == "\"Parlowick\":" {print $1; exit}')
  [ -n "$id" ] && break
  kill -0 "$app_pid" 2>/dev/null || fail "the app exited early"
  sleep 0.1
done
[ -n "$id" ] || fail "no window titled Parlowick"

info=$(xwininfo -id "$id")
get() { echo "$info" | awk -F: -v k="$1" '$1 ~ k {gsub(/ /, "", $2); print $2}'; }
[ "$(get 'Absolute upper-left X')" = 20 ] || fail "x is $(get 'Absolute upper-left X'), not 20"
[ "$(get 'Absolute upper-left Y')" = 80 ] || fail "y is $(get 'Absolute upper-left Y'), not 80"
[ "$(get '^ *Width')" = 400 ] || fail "width is $(get '^ *Width'), not 400"
# Created 620 high; the UI may already have sized it (400) for its sign-in view.
case "$(get '^ *Height')" in 620 | 400) ;; *) fail "height is $(get '^ *Height'), neither 620 nor 400" ;; esac

props=$(xprop -id "$id" WM_NAME _MOTIF_WM_HINTS _NET_WM_STATE)
echo "$props"
grep -q 'WM_NAME.*= "Parlowick"' <<<"$props" || fail "title"
# Motif hints: flags with the decorations bit (0x2) set, decorations 0.
grep -Eq '_MOTIF_WM_HINTS\(_MOTIF_WM_HINTS\) = 0x[0-9a-f]*[2367abef], 0x[0-9a-f]+, 0x0,' <<<"$props" || fail "decorations"
grep -q '_NET_WM_STATE_ABOVE' <<<"$props" || fail "not above other windows"
grep -q '_NET_WM_STATE_SKIP_TASKBAR' <<<"$props" || fail "has a taskbar entry"
kill -0 "$app_pid" 2>/dev/null || fail "the app exited"
echo "window_smoke: 1 passed, 0 failed"
