#!/bin/sh
# Starts the programs from a build folder: korvald in a console in the
# background, then quillon-desktop in the foreground; korvald is stopped
# when quillon-desktop ends. Extra arguments go to korvald.
# korvald needs administrator rights (root here); its data goes to a
# folder of its own under the build folder unless ProgramData is set.
# Without a display, quillon-desktop runs on a virtual one (Xvfb).
set -eu
BUILD_DIR=${1:-build}
[ "$#" -gt 0 ] && shift
RUN_DIR=$PWD/$BUILD_DIR/run
: "${ProgramData:=$RUN_DIR/ProgramData}"
export ProgramData
mkdir -p "$ProgramData"
# Windows tools are never taken from the system: they resolve in the
# stand-ins folder, which records what would have run; the registry is a
# file store of the run folder.
: "${WINDOWS_TOOLS_DIR:=$PWD/$BUILD_DIR/stand-ins}"
: "${STAND_IN_LOG:=$RUN_DIR/windows-tools.log}"
: "${WINDOWS_REGISTRY_DIR:=$RUN_DIR/registry}"
export WINDOWS_TOOLS_DIR STAND_IN_LOG WINDOWS_REGISTRY_DIR

echo "korvald: data in $ProgramData, Windows tools from $WINDOWS_TOOLS_DIR"
"$BUILD_DIR/bin/korvald" -interactive "$@" &
KORVALD_PID=$!
stop_korvald() {
  kill "$KORVALD_PID" 2>/dev/null || true
  wait "$KORVALD_PID" 2>/dev/null || true
}
trap stop_korvald EXIT
trap 'exit 130' INT TERM

DESKTOP="$BUILD_DIR/bin/quillon-desktop"
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  echo "quillon-desktop: on display ${DISPLAY:-$WAYLAND_DISPLAY}; quit from its tray menu"
  "$DESKTOP" || true
elif [ -x /usr/bin/xvfb-run ]; then
  echo "quillon-desktop: no display here, so it runs under Xvfb (xvfb-run) and its windows are not visible;"
  echo "  stop both programs with Ctrl+C"
  /usr/bin/xvfb-run -a -s "-screen 0 1280x800x24" "$DESKTOP" || true
else
  echo "quillon-desktop: no display and no xvfb-run (scripts/install-deps.sh installs xvfb)" >&2
  exit 1
fi
