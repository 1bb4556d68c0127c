#!/bin/sh
# The Wine session the Windows tests share: `start PREFIX` makes a fresh
# private prefix and keeps its server running until `stop PREFIX`, so each
# test program starts in a warm session instead of a cold one.
set -eu
action="$1"
WINEPREFIX="$2"
export WINEPREFIX
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
case "$action" in
  start)
    wineserver -k 2>/dev/null || true
    rm -rf "$WINEPREFIX"
    mkdir -p "$WINEPREFIX"
    # The server stays up between the tests' programs (it puts itself in
    # the background). Neither it nor the programs Wine starts for the
    # prefix keep this script's output open, or ctest would wait for them.
    wineserver -p </dev/null >/dev/null 2>&1
    log="$WINEPREFIX/wineboot.log"
    if ! wineboot -i </dev/null >"$log" 2>&1; then
      cat "$log" >&2
      exit 1
    fi
    echo "made the Wine prefix $WINEPREFIX"
    ;;
  stop)
    wineserver -k 2>/dev/null || true
    ;;
  *)
    echo "usage: $0 start|stop PREFIX" >&2
    exit 2
    ;;
esac
