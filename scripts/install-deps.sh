#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need.
# Idempotent: asks apt only for what is missing. Runs as root, or through sudo.
set -euo pipefail

packages=(
  # build
  cmake ninja-build g++ pkg-config
  libgtk-3-dev libwebkit2gtk-4.1-dev
  libboost1.81-dev libboost-url1.81-dev
  libssl-dev libbrotli-dev nlohmann-json3-dev libasound2-dev
  libsqlite3-dev
  # test: the service tests read what its database stored
  sqlite3
  # pip fetches the local service's voice-activity model from its authors' pinned package
  python3-pip
  # the local service's practice interviewer: speech synthesis and resampling
  libespeak-ng-dev libsoxr-dev
  # test: recorded speech with reference transcripts that the offline coach's accuracy tests
  # play (LibriVox clips; the recogniser itself, whisper.cpp, is built from source)
  pocketsphinx-testdata
  # the local service's echo canceller: the other side's voice taken out of the microphone
  libspeexdsp-dev
  # test: a spoken question for the offline coach, from the espeak-ng command
  espeak-ng
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # benchmark: how often and how much of the overlay's window changes (X DAMAGE)
  libxdamage-dev libxfixes-dev
  nodejs
  # the application icon, drawn from its SVG at every size; the Debian package's dependencies
  librsvg2-bin dpkg-dev
  # run
  libayatana-appindicator3-1 pulseaudio-utils ffmpeg xdg-utils
  # the tab icons of the UI are emoji
  fonts-noto-color-emoji
  # test: display, window inspection, WebDriver, a private sound server, the clipboard's text
  xvfb xauth x11-utils webkit2gtk-driver pulseaudio libasound2-plugins xclip
  # test: the capture also runs against a private PipeWire stack, the other desktops' sound server
  pipewire pipewire-pulse wireplumber
  # test: a certificate authority made per run for the HTTPS upload tests
  openssl
  # test: the sanitized builds and the fuzzers (clang with its sanitizer and libFuzzer runtimes)
  clang-14 libclang-rt-14-dev
  # test: the installed tree's metadata, and a private session bus for the tray
  appstream desktop-file-utils dbus-daemon
  # test: the GNOME lane runs the real default desktop privately (shell, compositor, Xwayland,
  # and the loader of its default wallpaper, for screenshots as users see them)
  gnome-shell mutter xwayland webp-pixbuf-loader
  # bench: the naive forwarder that the core's CPU is compared with
  python3-websockets
  # bench: interview questions spoken by other engines than espeak-ng (flite's and festival's voices)
  flite festival festvox-kallpc16k festvox-us-slt-hts
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# npm ships with nodejs from some sources and separately from Debian's.
command -v npm >/dev/null 2>&1 || missing+=(npm)

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
