#!/usr/bin/env bash
# Renders each status menu in the light and the dark appearance to
# docs/images/*.png (offscreen), from the build in ./build (or BUILD_DIR).
#
#   render-menus.sh [--locale LANG] [BUILD_DIR]
#
# With --locale (e.g. de), the menus are rendered in that language, as the
# Agent shows them under LANG=de_DE.UTF-8, into docs/images/menu-*-LANG.png.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
locale=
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
