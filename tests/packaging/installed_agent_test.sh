#!/usr/bin/env bash
# Builds the Debian packages from the build tree, unpacks them into a scratch
# root, and starts the installed Agent the way its socket unit does: a
# listener on the unit's ListenStream path hands its socket to the service's
# ExecStart (LISTEN_PID/LISTEN_FDS, descriptor 3) at the first connection.
# Then the installed agentctl and the Python example of docs/applink.md talk
# to it over that socket.
#
#   installed_agent_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
source=$2
scratch=$(mktemp -d /tmp/qv-package-XXXXXX)
launcher_pid=
cleanup() {
  if [ -n "$launcher_pid" ] && kill -0 "$launcher_pid" 2>/dev/null; then
    kill "$launcher_pid" 2>/dev/null || true
    wait "$launcher_pid" 2>/dev/null || true
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT
# A file or a symbolic link (the library's link name points into the other package).
present() { [ -e "$1" ] || [ -L "$1" ]; }
fail() { echo "FAIL: $*" >&2; [ -f "$scratch/agent.log" ] && sed 's/^/  agent: /' "$scratch/agent.log" >&2; exit 1; }

# --- The packages -------------------------------------------------------------
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/package" >"$scratch/cpack.log" 2>&1 \
  || { cat "$scratch/cpack.log" >&2; fail "cpack"; }
deb=$(ls "$scratch"/package/quorvandel-agent_*.deb)
dev_deb=$(ls "$scratch"/package/libquorvandel-applink-dev_*.deb)
control=$(dpkg-deb -f "$deb")
for dependency in libqt6core6 libqt6widgets6 libplist3 bind9-dnsutils; do
  grep -q "^Depends:.*$dependency" <<<"$control" || fail "the package does not depend on $dependency"
done
dpkg-deb -e "$deb" "$scratch/control"
root=$scratch/root
dpkg-deb -x "$deb" "$root"
# The maintainer scripts as dpkg runs them for a root elsewhere (DPKG_ROOT):
# configure enables both units for every user, remove masks them, purge
# leaves no link behind.
maintscript() { DPKG_ROOT=$root DPKG_MAINTSCRIPT_PACKAGE=quorvandel-agent sh "$scratch/control/$1" "$2" >/dev/null 2>&1 \
  || fail "$1 $2 exited with $?"; }
user_units=$root/etc/systemd/user
maintscript postinst configure
for link in sockets.target.wants/quorvandel-agent.socket graphical-session.target.wants/quorvandel-agent.service; do
  [ "$(readlink "$user_units/$link")" = "/usr/lib/systemd/user/${link#*/}" ] || fail "postinst did not make /etc/systemd/user/$link"
done
maintscript postrm remove
[ "$(readlink "$user_units/quorvandel-agent.socket")" = /dev/null ] || fail "postrm remove did not mask the socket unit"
maintscript postrm purge
[ -z "$(find "$user_units" ! -type d)" ] || fail "purged, and still: $(find "$user_units" ! -type d)"
rm -rf "$root/etc/systemd" "$root/var"
for file in usr/bin/quorvandel-agent usr/bin/quorvandel-agentctl \
  usr/lib/systemd/user/quorvandel-agent.socket usr/lib/systemd/user/quorvandel-agent.service \
  etc/xdg/autostart/quorvandel-agent.desktop usr/share/man/man1/quorvandel-agent.1.gz \
  usr/share/man/man1/quorvandel-agentctl.1.gz; do
  [ -e "$root/$file" ] || fail "the package lacks /$file"
done
libdir=usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)
ls "$root/$libdir"/libquorvandel-applink.so.1* >/dev/null || fail "the package lacks the client library"
for file in usr/include/quorvandel/AppLinkClient.h $libdir/pkgconfig/quorvandel-applink.pc \
  $libdir/libquorvandel-applink.so; do
  ! present "$root/$file" || fail "the runtime package holds the development file /$file"
done
# The development package: the header, the link name, the pkg-config file,
# and a dependency on the runtime package and on each package that provides
# a module the pkg-config file requires.
dev_root=$scratch/dev-root
dpkg-deb -x "$dev_deb" "$dev_root"
for file in usr/include/quorvandel/AppLinkClient.h $libdir/pkgconfig/quorvandel-applink.pc \
  $libdir/libquorvandel-applink.so; do
  present "$dev_root/$file" || fail "the development package lacks /$file"
done
dev_depends=" $(dpkg-deb -f "$dev_deb" Depends | tr ',' ' ') "
version=$(dpkg-deb -f "$deb" Version)
grep -qF " quorvandel-agent (= $version) " <<<"$dev_depends" \
  || fail "the development package does not depend on quorvandel-agent (= $version): $dev_depends"
requires=$(sed -n 's/^Requires://p' "$dev_root/$libdir/pkgconfig/quorvandel-applink.pc" | tr ',' ' ')
[ -n "$requires" ] || fail "the pkg-config file requires nothing"
for module in $requires; do
  pc=$(pkg-config --variable=pcfiledir "$module")/$module.pc
  provider=$(dpkg -S "$pc" | cut -d: -f1)
  grep -qE " $provider( |\()" <<<"$dev_depends" \
    || fail "the development package does not depend on $provider, which provides $module"
done
# With both unpacked, the pkg-config file leads a compiler to the header and the library.
cp -a "$dev_root/." "$root/"
cflags=$(PKG_CONFIG_PATH="$root/$libdir/pkgconfig" PKG_CONFIG_SYSROOT_DIR="$root" \
  pkg-config --cflags --libs quorvandel-applink)
grep -q -- "-I$root/usr/include/quorvandel" <<<"$cflags" || fail "pkg-config: $cflags"
# Each man page lists every command of the program's --help.
ctl_help=$("$root/usr/bin/quorvandel-agentctl" --help 2>&1 || true)
ctl_page=$(MANWIDTH=200 man -l "$root/usr/share/man/man1/quorvandel-agentctl.1.gz" 2>/dev/null)
for command in $(sed -n '/^Commands:/,/^$/p' <<<"$ctl_help" | awk 'NR > 1 && NF && $1 !~ /^\[/ { print $1 }'); do
  grep -qE "^ +$command( |$)" <<<"$ctl_page" || fail "the agentctl man page lacks '$command'"
done
if command -v systemd-analyze >/dev/null 2>&1; then
  systemd-analyze verify --man=no "$root/usr/lib/systemd/user/quorvandel-agent.socket" 2>"$scratch/verify.log" \
    || grep -v "Failed to prepare filename\|not executable\|Command .* is not executable" "$scratch/verify.log" >&2 || true
fi

# --- Socket activation --------------------------------------------------------
socket_unit=$root/usr/lib/systemd/user/quorvandel-agent.socket
service_unit=$root/usr/lib/systemd/user/quorvandel-agent.service
listen=$(sed -n 's/^ListenStream=//p' "$socket_unit")
exec_start=$(sed -n 's/^ExecStart=//p' "$service_unit")
[ "$exec_start" = /usr/bin/quorvandel-agent ] || fail "ExecStart is $exec_start"
mkdir -p -m 700 "$scratch/run" "$scratch/home" "$scratch/tmp"
socket_path=${listen//%t/$scratch/run}
mkdir -p -m 700 "$(dirname "$socket_path")"
export HOME=$scratch/home XDG_RUNTIME_DIR=$scratch/run TMPDIR=$scratch/tmp
export XDG_CONFIG_HOME=$scratch/home/.config XDG_DATA_HOME=$scratch/home/.local/share
export QUORVANDEL_AGENT_CONFIG=$scratch/home/agent.conf
export QT_QPA_PLATFORM=offscreen LANG=C
# Nothing leaves the machine: no address lookups, analytics to a closed port.
export QUORVANDEL_NETWORK_REACHABILITY=unreachable QUORVANDEL_LOOKUP_DIG=/bin/false
export QUORVANDEL_ANALYTICS_BASE_URL=http://127.0.0.1:9
# The programs find the client library through their RUNPATH.
unset LD_LIBRARY_PATH
unset QUORVANDEL_APPLINK_SOCKET

start_agent() {
  if command -v systemd-socket-activate >/dev/null 2>&1; then
    # It hands over only the variables named, as a user unit would.
    local variables=()
    for name in HOME XDG_RUNTIME_DIR TMPDIR XDG_CONFIG_HOME XDG_DATA_HOME QUORVANDEL_AGENT_CONFIG \
      QT_QPA_PLATFORM LANG QUORVANDEL_NETWORK_REACHABILITY QUORVANDEL_LOOKUP_DIG \
      QUORVANDEL_ANALYTICS_BASE_URL LD_LIBRARY_PATH ASAN_OPTIONS UBSAN_OPTIONS; do
      [ -n "${!name:-}" ] && variables+=(-E "$name=${!name}")
    done
    systemd-socket-activate -l "$socket_path" "${variables[@]}" "$root$exec_start" >>"$scratch/agent.log" 2>&1 &
  else
    # The same protocol by hand: listen, then at the first connection make
    # the socket descriptor 3 and exec the service's program.
    python3 - "$socket_path" "$root$exec_start" >>"$scratch/agent.log" 2>&1 <<'PY' &
import os, select, socket, sys
server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
server.bind(sys.argv[1]); server.listen(16)
select.select([server], [], [])
os.dup2(server.fileno(), 3)
os.set_inheritable(3, True)
env = dict(os.environ, LISTEN_PID=str(os.getpid()), LISTEN_FDS="1")
os.execve(sys.argv[2], [sys.argv[2]], env)
PY
  fi
  launcher_pid=$!
  for _ in $(seq 100); do [ -S "$socket_path" ] && return 0; sleep 0.05; done
  fail "nothing listens on $socket_path"
}

start_agent
agentctl=$root/usr/bin/quorvandel-agentctl
# The first connection starts the Agent, which serves the passed socket
# and answers the handshake.
timeout 60 "$agentctl" handshake >"$scratch/handshake.out" 2>&1 || { cat "$scratch/handshake.out" >&2; fail "handshake"; }
wait_for_log() {
  for _ in $(seq 100); do grep -q -- "$1" "$scratch/agent.log" && return 0; sleep 0.05; done
  fail "the Agent did not log '$1'"
}
# agentctl waits for the greeting (readyForAppUploads) of an accepting Agent.
wait_for_log "serving the socket the service manager passed: $socket_path"
timeout 60 "$agentctl" terminate --wait || fail "terminate"
wait "$launcher_pid" || fail "the Agent ended with status $?"
launcher_pid=
[ -S "$socket_path" ] || fail "the Agent removed the service manager's socket file"

# The Python example of the documentation, against the next activation.
rm -f "$socket_path"
start_agent
sed -n '/^<!-- python-example -->$/,/^```$/p' "$source/docs/applink.md" | sed '1,2d;$d' >"$scratch/example.py"
[ -s "$scratch/example.py" ] || fail "no Python example in docs/applink.md"
timeout 60 python3 "$scratch/example.py" >"$scratch/example.out" 2>&1 || { cat "$scratch/example.out" >&2; fail "the Python example"; }
cat "$scratch/example.out"
grep -q "^agent called readyForAppUploads" "$scratch/example.out" || fail "the example was not greeted"
grep -q "^agent called agentCanTerminate: {'agentCanTerminate': True}" "$scratch/example.out" || fail "no agentCanTerminate:"
grep -q "^link closed" "$scratch/example.out" || fail "the link did not close"
wait "$launcher_pid" || fail "the Agent ended with status $?"
launcher_pid=
grep -q "^agent called agentLog:debug:error: {'agentLog': 'AGENT: -\[QAgent handshake\]'" "$scratch/example.out" \
  || fail "the handshake was not answered"
# What the Agent says right before it ends still reaches the main app.
grep -q "^agent called agentLog:debug:error: {'agentLog': 'hello from Python'" "$scratch/example.out" \
  || fail "the example's log line did not come back"
grep -q "canTerminate\] 0'" "$scratch/example.out" || fail "the Agent's last log line was lost"
echo "PASS"
