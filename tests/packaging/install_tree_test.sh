#!/usr/bin/env bash
# `cmake --install BUILD --prefix DIR` into a scratch folder, then one check
# of the tree it laid out:
#
#   install_tree_test.sh BUILD_DIR runs        the programs run from DIR as they
#                                              are: no LD_LIBRARY_PATH, the client
#                                              library found through their RUNPATH
set -euo pipefail
build=$1
check=$2
prefix=$(mktemp -d /tmp/qv-install-XXXXXX)
trap 'rm -rf "$prefix"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >"$prefix.log" 2>&1 || { cat "$prefix.log" >&2; rm -f "$prefix.log"; fail "cmake --install"; }
rm -f "$prefix.log"
agentctl=$prefix/bin/quorvandel-agentctl
unset LD_LIBRARY_PATH

case $check in
runs)
  for program in "$agentctl" "$prefix/bin/quorvandel-agent"; do
    status=0
    QT_QPA_PLATFORM=offscreen "$program" --help >/dev/null 2>"$prefix/stderr" || status=$?
    [ "$status" -eq 0 ] || { cat "$prefix/stderr" >&2; fail "$(basename "$program") --help exited with $status"; }
  done
  # The library sits where the programs look for it, under the multiarch folder.
  multiarch=$(gcc -print-multiarch 2>/dev/null || true)
  if [ -n "$multiarch" ]; then
    [ -e "$prefix/lib/$multiarch/libquorvandel-applink.so.1" ] || fail "no lib/$multiarch/libquorvandel-applink.so.1"
  fi
  ;;
*)
  fail "unknown check $check"
  ;;
esac
echo PASS
