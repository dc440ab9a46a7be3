#!/usr/bin/env bash
# Fails when a process that a test started (marked in its environment) is still
# running after the tests: Xvfb, WebKitWebDriver, the app, PulseAudio, parec...
# $1 is the marker value of this build tree.
marker="PARLOWICK_TEST_PROCESS=$1"
strays() {
  for env in /proc/[0-9]*/environ; do
    pid=${env#/proc/}; pid=${pid%/environ}
    [ "$pid" = $$ ] && continue
    if { tr "\0" "\n" <"$env"; } 2>/dev/null | grep -qxF "$marker"; then
      state=$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null)
      echo "$pid ${state:-?} $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)"
    fi
  done
}
for _ in $(seq 50); do
  left=$(strays)
  [ -z "$left" ] && { echo "no_strays: 1 passed, 0 failed"; exit 0; }
  sleep 0.1
done
echo "Processes left behind by the tests (pid, state, command):"
echo "$left"
exit 1
