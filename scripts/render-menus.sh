#!/usr/bin/env bash
# Renders each status menu in the light and the dark appearance to
# docs/images/*.png (offscreen), from the build in ./build (or $1).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
cmake --build "$build" --target test_statusmenu | tail -3
mkdir -p "$here/docs/images"
QT_QPA_PLATFORM=offscreen QV_RENDER_MENUS_DIR="$here/docs/images" \
  "$build/tests/test_statusmenu" --gtest_filter='MenuPicturesTest.*' >/dev/null
ls "$here"/docs/images/menu-*.png
