#!/usr/bin/env bash
# Tries the README as a new user would, on a minimal Debian 12: a root made
# with `debootstrap --variant=minbase bookworm` (from the mirror this
# machine's apt uses), git added, this repository's HEAD cloned inside, then
# the README's set-up commands, each with its exit code and time, and each a
# second time (which must install nothing). Then the README's Install section
# in that root, and in a second fresh root the two packages it makes,
# installed with apt-get, with a small client compiled through pkg-config and
# run against the installed Agent.
#
#   fresh-debian-check.sh [--jobs N] [--once] [--keep] [--workdir DIR]
#
# --jobs N limits the builds and tests inside to N jobs (the scripts take
# theirs from nproc, which honours OMP_NUM_THREADS; a plain `cmake --build`
# honours CMAKE_BUILD_PARALLEL_LEVEL); --once skips the second
# runs; --keep leaves the roots in place. Needs root (debootstrap, chroot,
# mounts) and takes a while (the project is compiled twice). Everything runs
# in a mount and PID namespace of its own: the mounts it makes and the
# processes started inside end with it. Only committed work is tried.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

[ "$(id -u)" -eq 0 ] || { echo "fresh-debian: needs root (debootstrap, chroot and mounts)" >&2; exit 1; }
# Inside a namespace of its own from here on: every mount made below is gone
# when the script ends, and so is every process started in the roots.
if [ -z "${QV_FRESH_NAMESPACE:-}" ]; then
  export QV_FRESH_NAMESPACE=1
  exec unshare --mount --pid --fork --propagation private -- bash "$0" "$@"
fi
trap 'exit 130' INT TERM

jobs= once= keep= workdir=/var/tmp
while (($#)); do
  case $1 in
    --jobs) jobs=${2:?--jobs needs a number}; shift 2 ;;
    --once) once=1; shift ;;
    --keep) keep=1; shift ;;
    --workdir) workdir=${2:?--workdir needs a folder}; shift 2 ;;
    *) echo "usage: $0 [--jobs N] [--once] [--keep] [--workdir DIR]" >&2; exit 2 ;;
  esac
done

say() { echo "fresh-debian: $*"; }
die() { echo "fresh-debian: $*" >&2; exit 1; }


elapsed() { local s=$(($(date +%s) - $1)); printf '%dm%02ds' $((s / 60)) $((s % 60)); }

# The mirror of this machine's own apt sources that serves bookworm.
mirror_of_this_machine() {
  local file
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$file" ] || continue
    awk '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i !~ /^\[/) { if ($(i + 1) == "bookworm") print $i; break } }' "$file"
  done
  for file in /etc/apt/sources.list.d/*.sources; do
    [ -f "$file" ] || continue
    # deb822 stanzas: a URI whose suites include plain bookworm.
    awk 'BEGIN { RS = ""; FS = "\n" }
      { uri = ""; suites = ""; enabled = 1
        for (i = 1; i <= NF; i++) {
          if ($i ~ /^URIs:/) { uri = $i; sub(/^URIs:[ \t]*/, "", uri); sub(/[ \t].*/, "", uri) }
          if ($i ~ /^Suites:/) suites = " " substr($i, 8) " "
          if ($i ~ /^Enabled:[ \t]*no/) enabled = 0
        }
        if (enabled && uri != "" && suites ~ /[ \t]bookworm[ \t]/) print uri }' "$file"
  done
}
mirror=$(mirror_of_this_machine | head -n 1)
[ -n "$mirror" ] || die "no apt source of this machine serves bookworm"
say "mirror $mirror (from this machine's apt sources)"

if ! command -v debootstrap >/dev/null 2>&1; then
  say "installing debootstrap on this machine"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap >/dev/null
fi

work=$(mktemp -d "$workdir/quorvandel-fresh.XXXXXX")
mounted=()
cleanup() {
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    umount -R "${mounted[i]}" 2>/dev/null || umount -R -l "${mounted[i]}" || true
  done
  if [ -n "$keep" ]; then say "the roots stay in $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

# --- The minimal root -----------------------------------------------------------
start=$(date +%s)
debootstrap --variant=minbase bookworm "$work/minbase" "$mirror" >"$work/debootstrap.log" 2>&1 \
  || { tail -n 20 "$work/debootstrap.log" >&2; die "debootstrap failed (log: $work/debootstrap.log)"; }
say "minbase bookworm root made in $(elapsed "$start") ($(chroot "$work/minbase" dpkg-query -W | wc -l) packages)"
cp -a "$work/minbase" "$work/install-root"

# A root ready to enter: the kernel's file systems, a fresh /run.
enter_root() { # ROOT
  local root=$1
  # The root a mount point of its own, as / is on a booted system: without it
  # `unshare -m` inside refuses to change the propagation of / (the full-disk
  # tests mount a small tmpfs that way).
  mount --bind "$root" "$root" && mounted+=("$root")
  mount -t proc proc "$root/proc" && mounted+=("$root/proc")
  mount --rbind /sys "$root/sys" && mounted+=("$root/sys")
  mount --rbind /dev "$root/dev" && mounted+=("$root/dev")
  mount -t tmpfs -o mode=755 tmpfs "$root/run" && mounted+=("$root/run")
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  # This machine's own certificate authorities (a TLS-inspecting way out, say):
  # the ca-certificates package adds them to the root's store when setup.sh
  # installs it, so that npm reaches its registry as it does here.
  if compgen -G '/usr/local/share/ca-certificates/*.crt' >/dev/null; then
    mkdir -p "$root/usr/local/share/ca-certificates"
    cp /usr/local/share/ca-certificates/*.crt "$root/usr/local/share/ca-certificates/"
  fi
}
# A root shell's environment: nothing of this machine's session comes in. It
# has no terminal, so no question is asked (debconf's, apt's "continue?").
in_root() { # ROOT COMMAND
  local root=$1; shift
  chroot "$root" /usr/bin/env -i HOME=/root USER=root LOGNAME=root SHELL=/bin/bash TERM=dumb \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive \
    ${jobs:+OMP_NUM_THREADS=$jobs CMAKE_BUILD_PARALLEL_LEVEL=$jobs} /bin/bash -c "$1" </dev/null
}

root=$work/root
mv "$work/minbase" "$root"
enter_root "$root"
in_root "$root" 'apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq git' \
  >"$work/git.log" 2>&1 || { tail -n 20 "$work/git.log" >&2; die "installing git failed"; }
commit=$(git -C "$here" rev-parse --short HEAD)
branch=$(git -C "$here" symbolic-ref -q HEAD || echo HEAD)
git -C "$here" bundle create "$root/root/quorvandel.bundle" HEAD "$branch" >/dev/null 2>&1
in_root "$root" 'cd /root && git clone -q quorvandel.bundle quorvandel && rm quorvandel.bundle'
say "git added, the repository cloned into /root/quorvandel (commit $commit)"
[ -z "$(git -C "$here" status --porcelain --untracked-files=no)" ] \
  || say "(uncommitted changes in $here are not part of the check)"

# The shell lines of the README's first code block after a heading.
readme_block() { # HEADING
  awk -v heading="$1" '
    index($0, heading) == 1 { found = 1; next }
    found && /^```/ { if (inside) exit; inside = 1; next }
    inside { sub(/[ \t]+#.*$/, ""); if ($0 != "") print }' "$here/README.md"
}

# Runs one README command in the root; its output in a log, a digest on screen.
failures=0 steps=0
run_command() { # ROOT COMMAND LABEL
  local root=$1 command=$2 label=$3 log status start
  steps=$((steps + 1))
  log=$work/$steps-$(printf '%s' "$label $command" | tr -c 'a-z0-9' '-' | tr -s '-' | cut -c 1-50).log
  echo "== ${command//$'\n'/; }${label:+ ($label)}"
  start=$(date +%s)
  set +e
  in_root "$root" "set -e; cd /root/quorvandel; $command" >"$log" 2>&1
  status=$?
  set -e
  # Build steps, single test results and the package manager's progress are
  # left out; the rest is shown.
  local progress='^\[[0-9]+/[0-9]+\] |^ *[0-9]+/[0-9]+ Test +#|^ +Start +[0-9]+: '
  progress+='|^(Get:[0-9]+ |Selecting previously |Preparing to unpack |Unpacking |Setting up |Processing triggers |\(Reading database )'
  local left_out
  grep -vE "$progress" "$log" | sed 's/^/   | /' || true
  left_out=$(grep -cE "$progress" "$log" || true)
  ((left_out == 0)) || echo "   | ($left_out progress lines left out: build steps, single tests, packages unpacked)"
  say "\`${command//$'\n'/; }\` exit $status in $(elapsed "$start")${label:+ ($label)}"
  ((status == 0)) || { failures=$((failures + 1)); say "its whole output: $log"; keep=1; }
  return 0
}

mapfile -t setup_commands < <(readme_block "## Set-up")
mapfile -t install_commands < <(readme_block "## Install")
((${#setup_commands[@]})) || die "no set-up commands in README.md"
for command in "${setup_commands[@]}"; do run_command "$root" "$command" "" ; done
if [ -z "$once" ]; then
  for command in "${setup_commands[@]}"; do run_command "$root" "$command" "second run"; done
fi

# --- The README's Install section, then the packages in a second fresh root ------
((${#install_commands[@]})) || die "no Install commands in README.md"
# As one script: a line may set what the next one uses. apt-get answers its
# own question ("continue?") with yes, as the reader would.
echo 'APT::Get::Assume-Yes "true";' >"$root/etc/apt/apt.conf.d/90yes"
run_command "$root" "$(printf '%s\n' "${install_commands[@]}")" "Install"
mapfile -t debs < <(cd "$root/root/quorvandel/build" && ls ./*.deb 2>/dev/null)
((${#debs[@]} == 2)) || die "the Install section made ${#debs[@]} packages, not two: ${debs[*]}"

echo "== the packages in a second fresh root: apt-get install ${debs[*]}"
start=$(date +%s)
enter_root "$work/install-root"
cp "${debs[@]/#/$root/root/quorvandel/build/}" "$work/install-root/root/"
mkdir -p "$work/install-root/root/client"
cat >"$work/install-root/root/client/client.cpp" <<'CPP'
#include <AppLinkClient.h>
#include <QCoreApplication>
int main(int argc, char** argv) { QCoreApplication app(argc, argv); qv::AppLinkClient client; return client.connectToAgent() && client.waitForAccepted() ? 0 : 1; }
CPP
set +e
in_root "$work/install-root" '
set -e
apt-get update -qq
# A developer'"'"'s own tools first, then the two packages.
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq g++ pkg-config >/root/tools.log 2>&1
cd /root
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq '"${debs[*]}"' >/root/packages.log 2>&1 \
  || { tail -n 20 /root/packages.log; exit 1; }
dpkg-query -W -f="   installed \${Package} \${Version}: depends on \${Depends}\n" quorvandel-agent libquorvandel-applink-dev
for link in sockets.target.wants/quorvandel-agent.socket graphical-session.target.wants/quorvandel-agent.service; do
  [ -L /etc/systemd/user/$link ] || { echo "   postinst did not enable /etc/systemd/user/$link"; exit 1; }
done
echo "   the user units are enabled for every user"
echo "   \$ pkg-config --cflags --libs quorvandel-applink"
flags=$(pkg-config --cflags --libs quorvandel-applink)
echo "   $flags"
cd client
g++ -std=c++17 client.cpp $flags -o client
echo "   compiled client.cpp (3 lines): $(ldd ./client | grep -o "libquorvandel-applink[^ ]* => [^ ]*")"
mkdir -p -m 700 /tmp/run
export XDG_RUNTIME_DIR=/tmp/run QT_QPA_PLATFORM=offscreen QUORVANDEL_NETWORK_REACHABILITY=unreachable
/usr/bin/quorvandel-agent 2>/tmp/agent.log &
for _ in $(seq 100); do [ -S /tmp/run/quorvandel/com.quorvandel.Agent.socket ] && break; sleep 0.1; done
./client && echo "   the client connected to the installed Agent and was accepted"
/usr/bin/quorvandel-agentctl terminate --wait
wait
'
status=$?
set -e
say "second root: exit $status in $(elapsed "$start")"
((status == 0)) || failures=$((failures + 1))

((failures == 0)) && say "all passed" || say "$failures step(s) failed"
exit $((failures > 0))
