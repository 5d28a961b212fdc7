#!/usr/bin/env bash
# The app link against D-Bus method calls on a private session bus.
set -euo pipefail
binary="$BUILD_DIR/bench/applink_bench"
[ -x "$binary" ] || { echo "applink: build $binary first (ninja -C $BUILD_DIR applink_bench)" >&2; exit 1; }
# The real Agent is measured too: it relays each agentLog:debug:error: back.
QV_BENCH_AGENT="$BUILD_DIR/apps/quorvandel-agent" exec dbus-run-session -- "$binary"
