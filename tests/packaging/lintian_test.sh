#!/usr/bin/env bash
# Builds the Debian packages from the build tree and has lintian check them:
# no error and no warning passes, but the one named below.
#
#   lintian_test.sh BUILD_DIR
set -euo pipefail
build=$1
scratch=$(mktemp -d /tmp/qv-lintian-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
command -v lintian >/dev/null 2>&1 || fail "no lintian (scripts/setup.sh installs it)"

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch" >"$scratch/cpack.log" 2>&1 \
  || { cat "$scratch/cpack.log" >&2; fail "cpack"; }
debs=("$scratch"/*.deb)
((${#debs[@]} == 2)) || fail "cpack made ${#debs[@]} packages: ${debs[*]}"
# package-name-doesnt-match-sonames: libquorvandel-applink.so.1 ships with the
# programs in quorvandel-agent, not in a libquorvandel-applink1 of its own.
status=0
lintian --fail-on error,warning --suppress-tags package-name-doesnt-match-sonames \
  "${debs[@]}" >"$scratch/lintian.log" 2>&1 || status=$?
cat "$scratch/lintian.log"
((status == 0)) || fail "lintian exited with $status"
echo PASS
