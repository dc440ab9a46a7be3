#!/usr/bin/env bash
# Installs a Parlowick Debian package on this machine with apt (pulling in its dependencies),
# checks that the installed application starts and maps its window on a private virtual
# display, then removes the package again. Changes the system: run it by hand, as root.
#   scripts/check-package-install.sh build/parlowick_1.1.0_amd64.deb
set -euo pipefail
deb=$(realpath "${1:?usage: check-package-install.sh PACKAGE.deb}")
here=$(dirname "$(realpath "$0")")

if dpkg-query -W -f='${Status}' parlowick 2>/dev/null | grep -q 'install ok installed'; then
  echo "parlowick is already installed here; this check would remove it. Remove it first." >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get install -y -o DPkg::Lock::Timeout=600 "$deb"
status=0
remove() { apt-get remove -y -o DPkg::Lock::Timeout=600 parlowick >/dev/null || true; }
trap remove EXIT

for file in /usr/bin/parlowick /usr/bin/parlowick-service /usr/share/applications/com.hollet.parlowick.desktop \
  /usr/share/metainfo/com.hollet.parlowick.metainfo.xml /usr/share/icons/hicolor/48x48/apps/com.hollet.parlowick.png; do
  [ -e "$file" ] || { echo "FAIL: $file was not installed"; status=1; }
done
"$here/../tests/smoke/window_smoke.sh" /usr/bin/parlowick || status=1
[ "$status" -eq 0 ] && echo "The installed package starts; removing it." || echo "FAIL: see above; removing the package."
exit "$status"
