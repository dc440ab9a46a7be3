#!/usr/bin/env bash
# Runs the built application. Without a display it runs on a private virtual one
# (Xvfb) and says so, since nothing will be visible then. The local service that the
# default settings point at is started first, unless a process of this user's already
# listens on its port; another user's is refused.
set -euo pipefail
build_dir=${1:-build}
app="$build_dir/parlowick"
[ -x "$app" ] || { echo "No application at $app: run 'make run' from the repository root." >&2; exit 1; }

service="$build_dir/service/parlowick-service"
service_port=8470

xvfb_pid=
service_pid=
cleanup() {
  if [ -n "$service_pid" ]; then kill "$service_pid" 2>/dev/null || true; wait "$service_pid" 2>/dev/null || true; fi
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
  # An if, not `&&`: the trap's last status would become the script's exit status.
  if [ -n "${display_file:-}" ]; then rm -f "$display_file"; fi
}
trap cleanup EXIT

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  display_file=$(mktemp)
  # In a session of its own: Ctrl+C must reach the app, not take its display away first.
  setsid Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$display_file" >/dev/null 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 100); do [ -s "$display_file" ] && break; sleep 0.1; done
  [ -s "$display_file" ] || { echo "No display, and the virtual display (Xvfb) did not start." >&2; exit 1; }
  export DISPLAY=":$(head -n1 "$display_file")"
  echo "No display found: running Parlowick on a virtual display ($DISPLAY, Xvfb). Nothing will be visible; stop it with Ctrl+C."
fi

listening() { (exec 3<>"/dev/tcp/127.0.0.1/$service_port") 2>/dev/null; }
# The listening sockets that 127.0.0.1:$service_port may reach (on loopback or on any address,
# IPv4 or IPv6), one "uid inode" a line, from the kernel's tables.
listener() {
  local port; port=$(printf '%04X' "$service_port")
  awk -v port="$port" '
    $4 == "0A" {
      split($2, local_address, ":")
      if (local_address[2] != port) next
      a = local_address[1]
      if (a == "0100007F" || a == "00000000" || a == "00000000000000000000000000000000" ||
          a == "0000000000000000FFFF00000100007F") print $8, $10
    }' /proc/net/tcp /proc/net/tcp6 2>/dev/null
}
# The process holding socket `inode`, as "pid name"; only our own processes can be looked into.
socket_holder() {
  local fd
  for fd in /proc/[0-9]*/fd/*; do
    if [ "$(readlink "$fd" 2>/dev/null)" = "socket:[$1]" ]; then
      local pid=${fd#/proc/}; pid=${pid%%/*}
      echo "$pid $(cat "/proc/$pid/comm" 2>/dev/null)"
      return
    fi
  done
}
if listening; then
  # Whatever listens there gets the password and the recordings: only a process of this user's is used.
  sockets=$(listener)
  if [ -z "$sockets" ]; then
    echo "Something listens on 127.0.0.1:$service_port, but whose it is cannot be told: it is not used as the local service. Free the port and run again." >&2
    exit 1
  fi
  while read -r owner inode; do
    if [ "$owner" != "$(id -u)" ]; then
      name=$(getent passwd "$owner" | cut -d: -f1) || true
      echo "Another user (${name:-unknown}, uid $owner) listens on 127.0.0.1:$service_port: it is not used as the local service, since it would get your password and recordings. Free the port and run again." >&2
      exit 1
    fi
  done <<<"$sockets"
  read -r _ inode <<<"$sockets"
  read -r holder_pid holder_name < <(socket_holder "$inode") || true
  echo "Using what already listens on 127.0.0.1:$service_port as the local service: ${holder_name:-a process} (pid ${holder_pid:-unknown}), run by you."
else
  [ -x "$service" ] || { echo "No service at $service: run 'make run' from the repository root." >&2; exit 1; }
  # Its console shows the sign-up confirmation links.
  "$service" --port "$service_port" &
  service_pid=$!
  for _ in $(seq 100); do listening && break; kill -0 "$service_pid" 2>/dev/null || break; sleep 0.1; done
  listening || { echo "The local service did not start." >&2; exit 1; }
fi

"$app" &
app_pid=$!
# Ctrl+C reaches the app as well; it quits as its "Quit" does, and the run ends quietly.
interrupted=
trap 'interrupted=1; kill -TERM "$app_pid" 2>/dev/null || true' INT TERM
status=0
wait "$app_pid" || status=$?
# The trap cut that wait short while the app was still quitting: wait for its own status.
if [ -n "$interrupted" ]; then
  status=0
  wait "$app_pid" 2>/dev/null || status=$?
fi
exit "$status"
