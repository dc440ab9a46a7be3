#!/usr/bin/env bash
# Builds the Debian package from the build tree and checks it without touching the
# system: its dependencies (libraries found by dpkg-shlibdeps, the programs the app runs)
# resolve on this machine, and the application unpacked from it starts and maps its window.
set -uo pipefail
build=${1:?usage: package_test.sh BUILD-DIR WINDOW-SMOKE-SCRIPT}
window_smoke=${2:?usage: package_test.sh BUILD-DIR WINDOW-SMOKE-SCRIPT}

work=$(mktemp -d /tmp/parlowick-package-XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; echo "FAIL: cpack"; exit 1; }
debs=("$work"/out/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { ls -l "$work/out"; echo "FAIL: expected one .deb"; exit 1; }
deb=${debs[0]}
echo "package: $(basename "$deb")"

depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
# Each name must be a whole package in the list, not a prefix of another one.
has() { tr ',|' '\n\n' <<<"$1" | sed 's/^ *//; s/ .*//' | grep -qx "$2"; }
# Programs it runs, then libraries that only the linked executables reveal.
for package in pulseaudio-utils ffmpeg xdg-utils \
  libc6 libgtk-3-0 libwebkit2gtk-4.1-0 libssl3 libasound2 libbrotli1 libsqlite3-0 libespeak-ng1; do
  has "$depends" "$package" || fail "Depends lacks $package"
done
recommends=$(dpkg-deb -f "$deb" Recommends)
has "$recommends" libayatana-appindicator3-1 || fail "Recommends lacks the tray library"
if has "$depends$recommends" pocketsphinx-en-us; then fail "the package still asks for pocketsphinx's model"; fi

contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
for path in ./usr/bin/parlowick ./usr/bin/parlowick-service ./usr/share/parlowick/ \
  ./usr/share/applications/com.hollet.parlowick.desktop ./usr/share/metainfo/com.hollet.parlowick.metainfo.xml \
  ./usr/share/icons/hicolor/48x48/apps/com.hollet.parlowick.png \
  ./usr/lib/parlowick-service/libsherpa-onnx-c-api.so ./usr/lib/parlowick-service/libonnxruntime.so; do
  grep -qxF "$path" <<<"$contents" || fail "the package lacks $path"
done

# apt resolves the dependencies against this machine's packages; -s changes nothing.
if ! apt-get -s install "$deb" >"$work/apt.log" 2>&1 ||
  ! grep -Eq '^Inst parlowick |^parlowick is already the newest version' "$work/apt.log"; then
  cat "$work/apt.log"
  fail "apt cannot install the package"
fi

# The application as installed from the package: bin/ beside share/parlowick.
dpkg-deb -x "$deb" "$work/root"
"$window_smoke" "$work/root/usr/bin/parlowick" || fail "the packaged application did not start with its window"
# The packaged service finds its own libraries (the neural voices') beside its bin/.
"$work/root/usr/bin/parlowick-service" --help >"$work/service-help.log" 2>&1 ||
  fail "the packaged service does not start: $(cat "$work/service-help.log")"

[ "$failures" -eq 0 ] || exit 1
echo "package_smoke: passed"
