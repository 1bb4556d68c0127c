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

script_name=install-grpcurl
go_module=$GRPCURL_MODULE
go_version=$GRPCURL_VERSION
no_go_note="the grpcurl tests will be skipped"
. "$root/scripts/go-env.sh"
tool=$bin_dir/grpcurl

keep_pinned grpcurl "grpcurl $GRPCURL_VERSION"

mkdir -p "$bin_dir" "$GOPATH" "$GOCACHE"
echo "install-grpcurl: building grpcurl $GRPCURL_VERSION"
"$go_tool" install -trimpath -ldflags "-s -w -X main.version=$GRPCURL_VERSION" \
  "$GRPCURL_MODULE/cmd/grpcurl@$GRPCURL_VERSION"
"$tool" -version
to_cache grpcurl
