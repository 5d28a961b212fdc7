#!/usr/bin/env bash
# Renders each status menu in the light and the dark appearance to
# docs/images/*.png (offscreen), from the build in ./build (or BUILD_DIR).
#
#   render-menus.sh [--locale LANG] [BUILD_DIR]
#
# With --locale (e.g. de), the menus are rendered in that language, as the
# Agent shows them under LANG=de_DE.UTF-8, into docs/images/menu-*-LANG.png.
#
#   render-menus.sh --panel [HOST] [BUILD_DIR]
#
# takes screenshots of the menus on a real tray host, kept by the test that
# reads them back. HOST is one of
#   xfce    (the default) the real Agent's menus on Xfce's panel, dark and
#           light, under Xvfb, into docs/images/panel-*.png, and the menu Qt
#           draws for an XEmbed tray into docs/images/xembed-in-meeting.png;
#   waybar  the menu waybar opens on a left-click, on sway's headless backend
#           (as the user nobody when run as root: sway refuses root), into
#           docs/images/panel-waybar-not-in-meeting.png;
#   plasma  the real Agent's menus on KDE Plasma's panel (plasmashell) and
#   gnome   on GNOME Shell's top bar with the AppIndicator extension, each
#           under Xvfb (tests/support/x_desktop_session.sh), into
#           docs/images/panel-plasma-*.png and panel-gnome-*.png.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
locale=
if [ "${1:-}" = "--panel" ]; then
  shift
  host=xfce
  case ${1:-} in
    xfce|waybar|plasma|gnome) host=$1; shift ;;
    -*|lxqt) echo "render-menus: --panel takes xfce, waybar, plasma or gnome" >&2; exit 2 ;;
  esac
  build=${1:-$here/build}
  out=${MENUS_OUT:-$here/docs/images}
  if [ "$host" = plasma ] || [ "$host" = gnome ]; then
    cmake --build "$build" --target test_core | tail -1
    mkdir -p "$out"
    case $host in
      plasma) QT_QPA_PLATFORM=offscreen plasmashell --version 2>/dev/null || true ;;
      gnome) gnome-shell --version 2>/dev/null || true ;;
    esac
    log=$(mktemp "${TMPDIR:-/tmp}/render-menus.XXXXXX")
    trap 'rm -f "$log"' EXIT
    env -u LANGUAGE -u LC_ALL -u LC_MESSAGES LANG=C QT_QPA_PLATFORM=xcb QV_PANEL_PICTURES_DIR="$out" \
      bash "$here/tests/support/x_desktop_session.sh" "$host" "$build/tests/test_core" \
      --gtest_filter='HostPanelChild.*' >"$log" 2>&1 || { cat "$log" >&2; exit 1; }
    ls "$out"/panel-"$host"-*.png
    exit 0
  fi
  if [ "$host" = waybar ]; then
    cmake --build "$build" --target test_statusmenu | tail -1
    mkdir -p "$out"
    # The session may run as nobody: it writes to a folder of its own first.
    shots=$(mktemp -d "${TMPDIR:-/tmp}/render-menus.XXXXXX")
    trap 'rm -rf "$shots"' EXIT
    chmod 777 "$shots"
    env -u LANGUAGE -u LC_ALL -u LC_MESSAGES LANG=C QT_QPA_PLATFORM=wayland QV_PANEL_PICTURES_DIR="$shots" \
      bash "$here/tests/support/sway_session.sh" "$build/tests/test_statusmenu" \
      --gtest_filter='TrayExportWaylandChild.ALeftClick*' >/dev/null
    # The bar's left end and the menu waybar opened below it.
    convert "$shots/waybar-not-in-meeting.png" -crop 270x165+0+0 +repage "$out/panel-waybar-not-in-meeting.png"
    ls "$out"/panel-waybar-*.png
    exit 0
  fi
  cmake --build "$build" --target test_core test_statusmenu | tail -1
  mkdir -p "$out"
  env -u LANGUAGE -u LC_ALL -u LC_MESSAGES LANG=C QT_QPA_PLATFORM=offscreen QV_PANEL_PICTURES_DIR="$out" \
    "$build/tests/test_core" --gtest_filter='Panels/RealPanelTest.*' >/dev/null
  env -u LANGUAGE -u LC_ALL -u LC_MESSAGES LANG=C QT_QPA_PLATFORM=offscreen QV_PANEL_PICTURES_DIR="$out" \
    "$build/tests/test_statusmenu" --gtest_filter='TrayExportTest.AnXEmbed*' >/dev/null
  # The states the test passes through that the README does not show.
  rm -f "$out"/panel-meeting-over-*.png "$out"/panel-logged-out-again-*.png
  ls "$out"/panel-*.png "$out"/xembed-*.png
  exit 0
fi
if [ "${1:-}" = "--locale" ]; then
  locale=${2:?--locale needs a language, e.g. de}
  shift 2
fi
build=${1:-$here/build}
# MENUS_OUT puts the pictures elsewhere than docs/images (the demo uses it).
out=${MENUS_OUT:-$here/docs/images}
cmake --build "$build" --target test_statusmenu | tail -3
mkdir -p "$out"
# The menus log what they build on standard error: shown only when a picture fails.
log=$(mktemp "${TMPDIR:-/tmp}/render-menus.XXXXXX")
trap 'rm -f "$log"' EXIT
render() { # ENVIRONMENT...
  env -u LANGUAGE -u LC_ALL -u LC_MESSAGES QT_QPA_PLATFORM=offscreen QV_RENDER_MENUS_DIR="$out" "$@" \
    "$build/tests/test_statusmenu" --gtest_filter='MenuPicturesTest.*' >"$log" 2>&1 || { cat "$log" >&2; exit 1; }
}
if [ -n "$locale" ]; then
  case $locale in
    *_*) lang=$locale.UTF-8 ;;
    *) lang=${locale}_$(tr '[:lower:]' '[:upper:]' <<<"$locale").UTF-8 ;;
  esac
  render LANG="$lang" QV_RENDER_MENUS_LOCALE="${locale%%_*}"
  ls "$out"/menu-*-"${locale%%_*}".png
else
  render LANG=C
  ls "$out"/menu-*-{light,dark}.png
fi
