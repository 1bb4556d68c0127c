#!/bin/sh
# Builds the pinned wireguard-go from its Go module into BUILD_DIR/engines/bin
# as `wireguard-go`: the real-tunnel tests and the throughput benchmark run it
# as a WireGuard server of another make than the engine, and the benchmark as
# the userspace WireGuard client it compares the service with. It is a test
# peer only and never shipped. Safe to run again: it does nothing when the
# pinned version is already there. Without a Go toolchain it says so and
# exits 0; the tests that need it then skip.
#
#   scripts/install-wireguard-go.sh [BUILD_DIR]     (default: build)
set -eu

WIREGUARD_GO_VERSION=v0.0.0-20261024220952-b3bc704ef0ee
WIREGUARD_GO_MODULE=golang.zx2c4.com/wireguard

root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${1:-build}

script_name=install-wireguard-go
go_module=$WIREGUARD_GO_MODULE
go_version=$WIREGUARD_GO_VERSION
no_go_note="the wireguard-go server tests will be skipped"
. "$root/scripts/go-env.sh"
tool=$bin_dir/wireguard-go

keep_pinned wireguard-go "wireguard-go $WIREGUARD_GO_VERSION"

# The module's command is its root package, which `go install` names
# `wireguard`: it is built into a folder of its own and renamed.
staging=$bin_dir/.wireguard-go-build
mkdir -p "$staging" "$GOPATH" "$GOCACHE"
echo "install-wireguard-go: building wireguard-go $WIREGUARD_GO_VERSION"
GOBIN=$staging "$go_tool" install -trimpath -ldflags "-s -w" \
  "$WIREGUARD_GO_MODULE@$WIREGUARD_GO_VERSION"
mv -f "$staging/wireguard" "$tool"
rmdir "$staging"
"$tool" --version | head -n 1
to_cache wireguard-go
