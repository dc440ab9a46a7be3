#!/usr/bin/env bash
# Installs the build under a temporary prefix and checks what a desktop needs from it:
# the executables, the resource directory, the launcher entry, the icon theme at every
# size (each image really that size) and AppStream metadata that validates.
set -uo pipefail
build=${1:?usage: install_test.sh BUILD-DIR}
app_id=com.hollet.parlowick

prefix=$(mktemp -d /tmp/parlowick-install-XXXXXX)
trap 'rm -rf "$prefix"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

cmake --install "$build" --prefix "$prefix" >"$prefix.log" 2>&1 || { cat "$prefix.log"; rm -f "$prefix.log"; echo "FAIL: cmake --install"; exit 1; }
rm -f "$prefix.log"

for program in parlowick parlowick-service; do
  [ -x "$prefix/bin/$program" ] || fail "bin/$program is missing or not executable"
done
# Where the installed application looks for its resources (a bundled ffmpeg).
[ -d "$prefix/share/parlowick" ] || fail "no resource directory share/parlowick"
[ -e "$prefix/bin/parlowick-webdriver" ] && fail "the test build parlowick-webdriver is installed"
# The local service's voice-activity model, which it finds there from its own bin/, and the
# licences of what it carries.
for file in silero_vad_16k.safetensors silero_vad.LICENSE whisper.cpp.LICENSE THIRD-PARTY-NOTICES; do
  [ -s "$prefix/share/parlowick-service/$file" ] || fail "no share/parlowick-service/$file"
done
# sherpa-onnx and ONNX Runtime, the interviewer's neural voices, private to the service.
for lib in libsherpa-onnx-c-api.so libonnxruntime.so; do
  [ -s "$prefix/lib/parlowick-service/$lib" ] || fail "no lib/parlowick-service/$lib"
done
ldd "$prefix/bin/parlowick-service" | grep -qF "=> $prefix/bin/../lib/parlowick-service/libsherpa-onnx-c-api.so" ||
  fail "the installed service does not load sherpa-onnx from lib/parlowick-service: $(ldd "$prefix/bin/parlowick-service")"
service_data=$(mktemp -d /tmp/parlowick-install-service-XXXXXX)
# espeak-ng speaks: the test fetches no voice.
"$prefix/bin/parlowick-service" --port 0 --data-dir "$service_data" --voice espeak >"$service_data.log" 2>&1 &
service_pid=$!
for _ in $(seq 100); do grep -q 'listening on' "$service_data.log" && break; sleep 0.1; done
kill "$service_pid" 2>/dev/null
wait "$service_pid" 2>/dev/null
grep -qF "cut by the voice-activity model $prefix/share/parlowick-service/silero_vad_16k.safetensors" "$service_data.log" ||
  fail "the installed service does not use its installed voice-activity model: $(cat "$service_data.log")"
# ggml's CPU code, one build per instruction-set level, which it loads from there.
grep -qE "speech is decoded by $prefix/lib/parlowick-service/libggml-cpu-[a-z0-9_]+\.so" "$service_data.log" ||
  fail "the installed service does not load its installed CPU code: $(cat "$service_data.log")"
rm -rf "$service_data" "$service_data.log"

desktop="$prefix/share/applications/$app_id.desktop"
if [ -f "$desktop" ]; then
  desktop-file-validate "$desktop" || fail "desktop-file-validate"
  exec_program=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$desktop")
  [ -x "$prefix/bin/$exec_program" ] || fail "the launcher runs '$exec_program', which is not installed in bin/"
  [ "$(sed -n 's/^Icon=//p' "$desktop")" = "$app_id" ] || fail "the launcher's icon is not $app_id"
else
  fail "no launcher entry $desktop"
fi

# Width and height from a PNG's IHDR chunk.
png_size() { od -An -tu4 --endian=big -j16 -N8 "$1" | awk '{print $1 "x" $2}'; }
for size in 16 22 24 32 48 64 128 256 512; do
  icon="$prefix/share/icons/hicolor/${size}x${size}/apps/$app_id.png"
  if [ -f "$icon" ]; then
    [ "$(png_size "$icon")" = "${size}x${size}" ] || fail "$icon is $(png_size "$icon")"
  else
    fail "no ${size}x${size} icon"
  fi
done
[ -f "$prefix/share/icons/hicolor/scalable/apps/$app_id.svg" ] || fail "no scalable icon"

metainfo="$prefix/share/metainfo/$app_id.metainfo.xml"
if [ -f "$metainfo" ]; then
  appstreamcli validate --no-net "$metainfo" || fail "appstreamcli validate"
  grep -q "<launchable type=\"desktop-id\">$app_id.desktop</launchable>" "$metainfo" || fail "metainfo does not launch $app_id.desktop"
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
  grep -q "<release version=\"$version\"" "$metainfo" || fail "metainfo has no release $version"
else
  fail "no AppStream metadata $metainfo"
fi
# The installed tree as a whole: metadata, launcher and icons found together.
appstreamcli validate-tree --no-net "$prefix" || fail "appstreamcli validate-tree"

[ "$failures" -eq 0 ] || exit 1
echo "install_layout: passed"
