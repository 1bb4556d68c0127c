#!/bin/sh
# Starts the programs from a build folder: korvald in a console for now.
# korvald needs administrator rights (root here); its data goes to a
# folder of its own under the build folder unless ProgramData is set.
set -eu
BUILD_DIR=${1:-build}
: "${ProgramData:=$PWD/$BUILD_DIR/run/ProgramData}"
export ProgramData
mkdir -p "$ProgramData"
# Windows tools are never taken from the system: they resolve in the
# stand-ins folder, which records what would have run.
: "${WINDOWS_TOOLS_DIR:=$PWD/$BUILD_DIR/stand-ins}"
: "${STAND_IN_LOG:=$PWD/$BUILD_DIR/run/windows-tools.log}"
export WINDOWS_TOOLS_DIR STAND_IN_LOG
echo "korvald: data in $ProgramData, Windows tools from $WINDOWS_TOOLS_DIR"
exec "$BUILD_DIR/bin/korvald" -interactive "$@"
