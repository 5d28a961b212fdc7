#!/usr/bin/env bash
# Installs every Debian package the Agent needs to build, test, package and
# benchmark, on any Debian 12 down to a minimal one (debootstrap's minbase).
# Quiet: one line per step; what the package manager and npm print goes to
# build/setup.log, named when a step fails. Safe to run again: packages
# already present are left alone, and nothing runs when nothing is missing.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

# One list. The last line is what a minimal Debian lacks that the lines above
# do not bring: file(1) for the package's library dependencies (dpkg-shlibdeps),
# certificates for npm's registry, ps and friends, bc, openssl and strace
# (the count of file writes) for the benchmarks; xkbcommon's headers, which
# Qt's CMake files look for.
packages=(
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
  qt6-base-dev qt6-base-dev-tools qt6-svg-dev qt6-l10n-tools qt6-tools-dev-tools
  libqt6svg6 qt6-qpa-plugins
  libcurl4-openssl-dev libplist-dev libplist-utils libvips-dev libvips-tools libsqlite3-dev
  # The Secret Service (libsecret) and a real one for its tests
  libsecret-1-dev gnome-keyring
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  bind9-dnsutils dnsmasq-base iproute2 util-linux
  xvfb xauth dbus dbus-x11 python3 python3-dbus python3-botocore
  curl s3cmd imagemagick tzdata fonts-dejavu-core man-db
  # The tray: X11 (the tray host's colours); on real hosts: libdbusmenu's own client, Xfce's panel, an XEmbed tray, clicks.
  libxcb1-dev python3-gi gir1.2-dbusmenu-glib-0.4 xfce4-panel trayer xdotool
  # Wayland: sway headless with waybar as the tray host, its screenshots, XWayland, Qt's Wayland platform.
  sway waybar grim xwayland qt6-wayland
  file ca-certificates procps bc openssl strace libxkbcommon-dev
  # Ceph's RADOS Gateway for the storage tests (tests/support/rgw.sh); libcrypto's SHA-256
  ceph-mon ceph-osd radosgw ceph-common libssl-dev
  # Peers of the Agent's uploads in bench/rgw-peers.sh
  rclone awscli
  # The packages' check (tests/packaging/lintian_test.sh)
  lintian
  # Steps of the wall clock under the real Agent (tests/core/UploadProcess_test.cpp)
  faketime
)
# Node.js and npm may come from elsewhere than Debian; take Debian's only when absent.
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)

mkdir -p "$here/build"
log=$here/build/setup.log
# Runs a step with its output in the log; on failure names the log and shows its end.
step() { # DESCRIPTION COMMAND...
  local description=$1; shift
  echo "setup: $description"
  # The log holds this run's steps only.
  [ -n "${log_started:-}" ] || { : >"$log"; log_started=1; }
  {
    echo "== $description: $*"
    "$@"
  } >>"$log" 2>&1 && return 0
  local status=$?
  echo "setup: failed (exit $status): $*" >&2
  echo "setup: the whole output is in $log; its last lines:" >&2
  tail -n 15 "$log" | sed 's/^/  /' >&2
  exit "$status"
}

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  as_root=()
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null 2>&1 || {
      echo "setup: ${#missing[@]} packages are missing (${missing[*]}); run this as root, or install sudo" >&2
      exit 1
    }
    as_root=(sudo)
  fi
  step "refreshing the package lists (apt-get update)" "${as_root[@]}" apt-get update
  step "installing ${#missing[@]} missing packages (apt-get install)" \
    "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y --no-install-recommends "${missing[@]}"
else
  echo "setup: all ${#packages[@]} packages present"
fi

# The S3-compatible test server, pinned in tests/package.json.
if [ -f "$here/tests/package.json" ] && [ ! -x "$here/tests/node_modules/.bin/s3rver" ]; then
  step "installing the S3 test server (npm install in tests/)" \
    bash -c 'cd "$1" && npm install --no-audit --no-fund --loglevel=error' _ "$here/tests"
fi
