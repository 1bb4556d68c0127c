#!/bin/sh
# The Wine session the Windows tests share: `start PREFIX IDLE` makes a
# fresh private prefix and keeps its server and its service manager running
# (the latter through IDLE, a program that waits to be ended) until
# `stop PREFIX`, so each test program starts in a warm session.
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
    log="$WINEPREFIX/init.log"
    # The first program makes the prefix. (After `wineboot -i` instead, the
    # service manager of the prefix times out every service's start.)
    if ! wine cmd.exe /c exit 0 </dev/null >"$log" 2>&1; then
      cat "$log" >&2
      exit 1
    fi
    wine "$3" </dev/null >/dev/null 2>&1 &
    echo "made the Wine prefix $WINEPREFIX"
    ;;
  stop)
    wineserver -k 2>/dev/null || true
    ;;
  *)
    echo "usage: $0 start PREFIX IDLE_PROGRAM | stop PREFIX" >&2
    exit 2
    ;;
esac
