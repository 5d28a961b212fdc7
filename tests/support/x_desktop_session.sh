#!/usr/bin/env bash
# Runs a command beside a tray host of a full desktop on an X server of its
# own (Xvfb, 1280x800) and a session bus of its own (dbus-run-session), in a
# scratch home whose settings put the tray where a test can find it:
#
#   x_desktop_session.sh plasma|gnome COMMAND [ARGUMENT...]
#
#   plasma  KDE Plasma's plasmashell with one panel along the top holding
#           only its system tray (no applets of its own in the tray);
#   gnome   GNOME Shell as the X11 window manager, with the AppIndicator
#           extension enabled in the scratch dconf profile.
#
# The command finds DISPLAY and DBUS_SESSION_BUS_ADDRESS set once the host
# serves the tray (org.kde.StatusNotifierWatcher), and QV_PANEL_HOST set to
# the host; its exit code is the script's, 77 when the host is not installed.
set -euo pipefail
if [ "${1:-}" != --inside ]; then
  [ $# -gt 1 ] || { echo "usage: $0 plasma|gnome COMMAND [ARGUMENT...]" >&2; exit 2; }
  case $1 in
    plasma) needs=(plasmashell) ;;
    gnome) needs=(gnome-shell gsettings xdotool) ;;
    *) echo "x_desktop_session: no such host: $1" >&2; exit 2 ;;
  esac
  for program in "${needs[@]}" Xvfb dbus-run-session; do
    command -v "$program" >/dev/null || { echo "x_desktop_session: needs $program" >&2; exit 77; }
  done
  dir=$(mktemp -d "${TMPDIR:-/tmp}/qv-desktop.XXXXXX")
  trap 'rm -rf "$dir"' EXIT
  chmod 700 "$dir"
  # A display number of its own: the first free one from a start of its own.
  display=$((200 + $$ % 3000))
  while [ -e "/tmp/.X$display-lock" ] || [ -e "/tmp/.X11-unix/X$display" ]; do display=$((display + 1)); done
  Xvfb ":$display" -screen 0 1280x800x24 -nolisten tcp >"$dir/xvfb.log" 2>&1 &
  xvfb=$!
  trap 'kill $xvfb 2>/dev/null; wait $xvfb 2>/dev/null || true; rm -rf "$dir"' EXIT
  for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X$display" ] && break; sleep 0.05; done
  status=0
  env -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS -u XDG_CURRENT_DESKTOP -u XDG_SESSION_TYPE \
    DISPLAY=":$display" HOME="$dir" XDG_RUNTIME_DIR="$dir" XDG_CONFIG_HOME="$dir/config" \
    XDG_DATA_HOME="$dir/data" XDG_CACHE_HOME="$dir/cache" \
    dbus-run-session -- bash "$0" --inside "$@" || status=$?
  exit $status
fi
shift
host=$1
shift
dir=$XDG_RUNTIME_DIR
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME"
export NO_AT_BRIDGE=1
case $host in
  plasma)
    # One panel (location 3: the top edge) with the system tray, whose own
    # applets (volume, network, notifications ...) are all left out: known
    # to it already, so that it adds none of them, and none hidden behind an
    # arrow.
    known=$(ls /usr/share/plasma/plasmoids | paste -sd,)
    cat >"$XDG_CONFIG_HOME/plasma-org.kde.plasma.desktop-appletsrc" <<INI
[Containments][1]
activityId=
formfactor=2
immutability=1
lastScreen=0
location=3
plugin=org.kde.panel
wallpaperplugin=org.kde.image

[Containments][1][Applets][2]
immutability=1
plugin=org.kde.plasma.systemtray

[Containments][1][Applets][2][Configuration]
SystrayContainmentId=3

[Containments][1][General]
AppletOrder=2

[Containments][3]
activityId=
formfactor=2
immutability=1
lastScreen=0
location=3
plugin=org.kde.plasma.private.systemtray

[Containments][3][General]
extraItems=none
knownItems=$known
showAllItems=true
INI
    cat >"$XDG_CONFIG_HOME/plasmashellrc" <<'INI'
[PlasmaViews][Panel 1][Defaults]
thickness=32
INI
    export XDG_CURRENT_DESKTOP=KDE KDE_FULL_SESSION=true KDE_SESSION_VERSION=5
    # What a Plasma session starts before the shell: the activities (the
    # shell refuses to load without them) and kded's tray watcher.
    call() { dbus-send --session --print-reply --dest="$1" "$2" "$3" "${@:4}" >/dev/null 2>&1; }
    for _ in $(seq 100); do
      call org.kde.ActivityManager /ActivityManager/Activities org.kde.ActivityManager.Activities.CurrentActivity && break
      sleep 0.1
    done
    for _ in $(seq 100); do
      call org.kde.kded5 /kded org.kde.kded5.loadModule string:statusnotifierwatcher && break
      sleep 0.1
    done
    plasmashell --no-respawn >"$dir/host.log" 2>&1 &
    ;;
  gnome)
    gsettings set org.gnome.shell disable-user-extensions false
    gsettings set org.gnome.shell enabled-extensions "['ubuntu-appindicators@ubuntu.com']"
    gsettings set org.gnome.shell welcome-dialog-last-shown-version '999'
    # The shell's own notices (a root session, no screen lock) stay in its
    # list instead of covering the screen.
    gsettings set org.gnome.desktop.notifications show-banners false
    # The shell asks logind on the system bus: without one here, the
    # session's bus stands in (where no one answers).
    system_bus=${DBUS_SYSTEM_BUS_ADDRESS:-unix:path=/run/dbus/system_bus_socket}
    [ -S /run/dbus/system_bus_socket ] || system_bus=$DBUS_SESSION_BUS_ADDRESS
    DBUS_SYSTEM_BUS_ADDRESS=$system_bus XDG_CURRENT_DESKTOP=GNOME XDG_SESSION_TYPE=x11 LIBGL_ALWAYS_SOFTWARE=1 \
      gnome-shell --x11 --replace >"$dir/host.log" 2>&1 &
    ;;
esac
shell=$!
trap 'kill $shell 2>/dev/null; wait $shell 2>/dev/null || true' EXIT
watcher_up() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.kde.StatusNotifierWatcher 2>/dev/null | grep -q true
}
for _ in $(seq 600); do
  watcher_up && break
  kill -0 $shell 2>/dev/null || break
  sleep 0.1
done
if ! watcher_up; then
  echo "x_desktop_session: $host did not serve a tray; its log:" >&2
  cat "$dir/host.log" >&2
  exit 1
fi
if [ "$host" = gnome ]; then
  # The shell starts in its overview: the desktop as a user sees it once
  # that has slid away.
  sleep 2
  xdotool key Escape
  sleep 2
fi
status=0
QV_PANEL_HOST=$host "$@" || status=$?
[ $status -eq 0 ] || { echo "x_desktop_session: $host's log:" >&2; tail -40 "$dir/host.log" >&2; }
exit $status
