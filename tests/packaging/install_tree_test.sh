#!/usr/bin/env bash
# `cmake --install BUILD --prefix DIR` into a scratch folder, then one check
# of the tree it laid out:
#
#   install_tree_test.sh BUILD_DIR runs        the programs run from DIR as they
#                                              are: no LD_LIBRARY_PATH, the client
#                                              library found through their RUNPATH
#   install_tree_test.sh BUILD_DIR completion  the installed bash completion
#                                              offers agentctl's commands and options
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
completion)
  completion=$prefix/share/bash-completion/completions/quorvandel-agentctl
  [ -f "$completion" ] || fail "no bash completion at share/bash-completion/completions/quorvandel-agentctl"
  # What the completion offers for a command line (the words, the last one
  # being completed), one word a line, sorted.
  offers() {
    bash --norc --noprofile -c '
      source "$1"; shift
      COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
      registered=$(complete -p quorvandel-agentctl) || exit 1
      function=$(sed -n "s/.* -F \([^ ]*\) .*/\1/p" <<<"$registered")
      "$function" quorvandel-agentctl "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
      printf "%s\n" "${COMPREPLY[@]}"' bash "$completion" "$@" | sort
  }
  # Every command of --help, and only those; a prefix narrows them.
  commands=$("$agentctl" --help | sed -n '/^Commands:/,/^$/p' | awk 'NR > 1 && NF && $1 !~ /^\[/ { print $1 }' | sort)
  [ -n "$commands" ] || fail "agentctl --help lists no commands"
  [ "$(offers quorvandel-agentctl '')" = "$commands" ] || fail "the commands offered: $(offers quorvandel-agentctl '' | xargs)"
  [ "$(offers quorvandel-agentctl --socket /tmp/s '')" = "$commands" ] || fail "no commands after --socket PATH"
  [ "$(offers quorvandel-agentctl ag)" = "$(grep '^ag' <<<"$commands")" ] || fail "'ag' offers $(offers quorvandel-agentctl ag | xargs)"
  # Each command's options are those of its own usage (which may take more
  # than one line), and --help.
  for command in $commands; do
    expected=$({ "$agentctl" "$command" --help | sed '/^$/q' | sed 's/^Usage: [^ ]* \[--socket PATH\]//' \
      | grep -oE -- '--[a-z-]+' || true; echo --help; } | sort -u)
    [ "$(offers quorvandel-agentctl "$command" --)" = "$expected" ] \
      || fail "'$command --' offers '$(offers quorvandel-agentctl "$command" -- | xargs)', not '$(xargs <<<"$expected")'"
  done
  [ "$(offers quorvandel-agentctl meeting '')" = "$(printf 'off\non')" ] || fail "'meeting' offers $(offers quorvandel-agentctl meeting '' | xargs)"
  [ "$(offers quorvandel-agentctl --)" = "$(printf -- '--help\n--socket\n--version')" ] || fail "the global options: $(offers quorvandel-agentctl -- | xargs)"
  ;;
*)
  fail "unknown check $check"
  ;;
esac
echo PASS
