#!/bin/sh
# Runs a Windows program under Wine in the prefix WINEPREFIX (made by the
# test set-up, see cmake/wine-session.sh), without a display and without
# Wine's own messages.
set -eu
: "${WINEPREFIX:?WINEPREFIX names the test prefix}"
export WINEPREFIX
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
unset DISPLAY WAYLAND_DISPLAY
exec wine "$@"
