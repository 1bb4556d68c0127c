#!/bin/sh
# Builds the pinned grpcurl from its Go module into BUILD_DIR/engines/bin; the
# reflection tests use it as an outside client when it is there. Safe to run
# again: it does nothing when the pinned version is already installed.
# Without a Go toolchain it says so and exits 0; those tests then skip.
#
#   scripts/install-grpcurl.sh [BUILD_DIR]     (default: build)
set -eu

GRPCURL_VERSION=v1.9.3
GRPCURL_MODULE=github.com/fullstorydev/grpcurl

root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${1:-build}
case $build_dir in
  /*) ;;
  *) build_dir=$root/$build_dir ;;
esac
bin_dir=$build_dir/engines/bin
tool=$bin_dir/grpcurl

script_name=install-grpcurl
no_go_note="the grpcurl tests will be skipped"
. "$root/scripts/go-env.sh"

installed() {
  [ -x "$1" ] || return 1
  info=$("$go_tool" version -m "$1" 2>/dev/null) || return 1
  printf '%s\n' "$info" | grep -q "mod[[:space:]]*$GRPCURL_MODULE[[:space:]]*$GRPCURL_VERSION"
}

if installed "$tool"; then
  echo "install-grpcurl: grpcurl $GRPCURL_VERSION already in $bin_dir"
  exit 0
fi

if from_cache grpcurl; then
  echo "$script_name: grpcurl from the cache $cached_bin"
  exit 0
fi

mkdir -p "$bin_dir" "$GOPATH" "$GOCACHE"
echo "install-grpcurl: building grpcurl $GRPCURL_VERSION"
"$go_tool" install -trimpath -ldflags "-s -w -X main.version=$GRPCURL_VERSION" \
  "$GRPCURL_MODULE/cmd/grpcurl@$GRPCURL_VERSION"
"$tool" -version
to_cache grpcurl
