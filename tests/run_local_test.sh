#!/usr/bin/env bash
# scripts/run-local.sh with something already listening on the local service's port: a process
# of this user's is used (and named), another user's is refused before the app starts.
# $1 is the repository root. Skipped (77) when the port is taken, or, for the other user's
# listener, when this test cannot run a process as another user (it needs root).
set -uo pipefail
root=$1
port=8470
work=$(mktemp -d)
listener_pid=
cleanup() {
  if [ -n "$listener_pid" ]; then kill "$listener_pid" 2>/dev/null; wait "$listener_pid" 2>/dev/null; fi
  rm -rf "$work"
}
trap cleanup EXIT

(exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && { echo "skipped: 127.0.0.1:$port is in use"; exit 77; }

# A build tree whose application only notes that it ran.
mkdir -p "$work/build"
printf '#!/bin/sh\ntouch "%s/app-ran"\n' "$work" >"$work/build/parlowick"
chmod +x "$work/build/parlowick"

# Listens on the port (as whoever the command prefix in "$@" makes it) until killed; Debian's
# python3, which every user may run.
listen() {
  "$@" /usr/bin/python3 -c "
import socket, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('127.0.0.1', $port))
s.listen()
time.sleep(3600)" &
  listener_pid=$!
  for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0; sleep 0.05; done
  echo "the listener did not start"; exit 1
}
stop_listener() { kill "$listener_pid"; wait "$listener_pid" 2>/dev/null; listener_pid=; }
# The script with a display already there, so that it starts no virtual one.
run_local() { DISPLAY=:0 bash "$root/scripts/run-local.sh" "$work/build" >"$work/out" 2>&1; }

failed=0
check() {  # what, condition...
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; sed 's/^/  | /' "$work/out"; failed=1; fi
}

listen
run_local
status=$?
check "a listener of this user's is used" test "$status" -eq 0
check "and named with its pid" grep -qF "python3 (pid $listener_pid), run by you" "$work/out"
check "and the app ran" test -e "$work/app-ran"
stop_listener
rm -f "$work/app-ran"

if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: another user's listener needs root to start"
  [ "$failed" -eq 0 ] && exit 77
  exit 1
fi
listen setpriv --reuid=nobody --regid=nogroup --clear-groups
run_local
status=$?
check "another user's listener is refused" test "$status" -eq 1
check "and named" grep -qF "Another user (nobody, uid $(id -u nobody)) listens on 127.0.0.1:$port" "$work/out"
check "and the app did not start" test ! -e "$work/app-ran"
stop_listener
exit "$failed"
