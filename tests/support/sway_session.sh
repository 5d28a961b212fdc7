#!/usr/bin/env bash
# Runs a command in a Wayland session of its own: sway on its headless
# backend (no GPU, no input devices) with waybar as its bar and tray host, on
# a session bus of its own (dbus-run-session).
#
#   sway_session.sh COMMAND [ARGUMENT...]
#
# The command finds WAYLAND_DISPLAY (a full path), SWAYSOCK, DISPLAY (sway's
# XWayland) and DBUS_SESSION_BUS_ADDRESS set, once waybar serves the tray
# (org.kde.StatusNotifierWatcher), and QV_WAYLAND_SESSION=1; its exit code is the script's. Sway refuses to run
# as root: as root the whole session runs as the user nobody, in a scratch
# folder of its own (the command must be readable by nobody).
set -euo pipefail
if [ "${1:-}" != --inside ]; then
  [ $# -gt 0 ] || { echo "usage: $0 COMMAND [ARGUMENT...]" >&2; exit 2; }
  for program in sway waybar swaymsg dbus-run-session python3; do
    command -v "$program" >/dev/null || { echo "sway_session: needs $program" >&2; exit 77; }
  done
  dir=$(mktemp -d "${TMPDIR:-/tmp}/qv-sway.XXXXXX")
  trap 'rm -rf "$dir"' EXIT
  chmod 700 "$dir"
  as=()
  if [ "$(id -u)" -eq 0 ]; then
    chown nobody:nogroup "$dir"
    as=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
  fi
  # No exec: the trap removes the folder when the session ends.
  "${as[@]}" env -u DISPLAY -u WAYLAND_DISPLAY -u SWAYSOCK -u DBUS_SESSION_BUS_ADDRESS \
    HOME="$dir" XDG_RUNTIME_DIR="$dir" XDG_CONFIG_HOME="$dir/config" TMPDIR="$dir" \
    dbus-run-session -- bash "$0" --inside "$@"
  exit $?
fi
shift
dir=$XDG_RUNTIME_DIR
mkdir -p "$dir/config"
cat >"$dir/waybar.json" <<'JSON'
{ "layer": "top", "position": "top", "height": 30, "modules-left": ["tray"],
  "tray": { "icon-size": 20, "spacing": 4 } }
JSON
cat >"$dir/sway.conf" <<CONF
output HEADLESS-1 resolution 1280x800 position 0 0
default_border none
exec waybar -c $dir/waybar.json >$dir/waybar.log 2>&1
CONF
# No accessibility bus for waybar (GTK) and the command.
export NO_AT_BRIDGE=1
WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman \
  sway -c "$dir/sway.conf" >"$dir/sway.log" 2>&1 &
sway=$!
trap 'kill $sway 2>/dev/null; wait $sway 2>/dev/null || true' EXIT
watcher_up() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.kde.StatusNotifierWatcher 2>/dev/null | grep -q true
}
for _ in $(seq 150); do
  sockets=("$dir"/sway-ipc.*.sock) displays=("$dir"/wayland-?)
  socket=
  [ -S "${sockets[0]}" ] && socket=${sockets[0]}
  if [ -n "$socket" ] && [ -S "${displays[0]}" ] && watcher_up; then
    break
  fi
  kill -0 $sway 2>/dev/null || break
  sleep 0.1
done
if [ -z "${socket:-}" ] || ! watcher_up; then
  echo "sway_session: sway or waybar did not come up; sway's log:" >&2
  cat "$dir/sway.log" >&2
  echo "waybar's log:" >&2
  cat "$dir/waybar.log" >&2 || true
  exit 1
fi
# Sway's XWayland display (started on its first client), empty without Xwayland.
SWAYSOCK=$socket swaymsg exec "printf %s \"\$DISPLAY\" >$dir/x-display" >/dev/null
for _ in $(seq 50); do [ -e "$dir/x-display" ] && break; sleep 0.1; done
x_display=$(cat "$dir/x-display" 2>/dev/null || true)
status=0
WAYLAND_DISPLAY=${displays[0]} SWAYSOCK=$socket DISPLAY=$x_display QV_WAYLAND_SESSION=1 "$@" || status=$?
exit $status
