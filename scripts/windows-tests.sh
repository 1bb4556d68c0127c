#!/bin/sh
# The platform layer's Windows build, from the main build's tests:
#   windows-tests.sh build SOURCE_DIR BUILD_DIR   configures and builds it
#   windows-tests.sh test BUILD_DIR               runs its tests under Wine
# (MinGW-w64 and Wine come from scripts/install-deps.sh.)
set -eu
jobs="${WINDOWS_TEST_JOBS:-2}"
case "$1" in
  build)
    source_dir="$2"
    build_dir="$3"
    if [ ! -f "$build_dir/build.ninja" ]; then
      cmake -S "$source_dir" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/mingw-w64-x86_64.cmake"
    fi
    cmake --build "$build_dir" -j "$jobs"
    ;;
  test)
    build_dir="$2"
    cd "$build_dir"
    ctest --output-on-failure -j "$jobs"
    ;;
  *)
    echo "usage: $0 build SOURCE_DIR BUILD_DIR | test BUILD_DIR" >&2
    exit 2
    ;;
esac
