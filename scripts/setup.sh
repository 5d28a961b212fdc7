#!/usr/bin/env bash
# Installs every Debian package the Agent needs to build, test and benchmark.
# Safe to run again: packages already present are left alone, and the package
# lists are refreshed at most once per run.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
  qt6-base-dev qt6-base-dev-tools qt6-svg-dev qt6-l10n-tools qt6-tools-dev-tools
  libqt6svg6 qt6-qpa-plugins
  libcurl4-openssl-dev libplist-dev libplist-utils libvips-dev libvips-tools
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  bind9-dnsutils dnsmasq-base iproute2 util-linux
  xvfb xauth dbus dbus-x11 python3 python3-dbus python3-botocore
  curl s3cmd imagemagick tzdata fonts-dejavu-core man-db
  # The tray: X11 (the tray host's colours); on real hosts: libdbusmenu's own client, Xfce's panel, an XEmbed tray, clicks.
  libxcb1-dev python3-gi gir1.2-dbusmenu-glib-0.4 xfce4-panel trayer xdotool
)
# Node.js and npm may come from elsewhere than Debian; take Debian's only when absent.
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  echo "setup: installing ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "setup: all packages present"
fi

# The S3-compatible test server, pinned in tests/package.json.
here=$(cd "$(dirname "$0")/.." && pwd)
if [ -f "$here/tests/package.json" ] && [ ! -x "$here/tests/node_modules/.bin/s3rver" ]; then
  (cd "$here/tests" && npm install --no-audit --no-fund --loglevel=error)
fi
