#!/usr/bin/env bash
# wine-run.sh PREFIX PROGRAM ARGS...: runs a Windows program under Wine as
# the tests need it: headless, quiet, in a prefix of its own (made once, under
# a lock, since tests start many programs at once), and in a UTF-8 locale.
set -euo pipefail
prefix=$1
shift
export WINEPREFIX=$prefix WINEDEBUG=-all LC_ALL=C.UTF-8 WINEARCH=win64
# No Mono or Gecko installer dialogs: nothing here needs them.
export WINEDLLOVERRIDES="mscoree,mshtml=${WINEDLLOVERRIDES:+;$WINEDLLOVERRIDES}"
unset DISPLAY WAYLAND_DISPLAY
if [ ! -f "$prefix/.ready" ]; then
  mkdir -p "$(dirname "$prefix")"
  (
    flock 9
    if [ ! -f "$prefix/.ready" ]; then
      wineboot --init >/dev/null 2>&1 || true
      wineserver -w
      touch "$prefix/.ready"
    fi
  ) 9>"$prefix.lock"
fi
exec wine "$@"
