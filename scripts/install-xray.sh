#!/bin/sh
# Builds the pinned Xray from its Go module into BUILD_DIR/engines/bin as
# `xray`: the real-tunnel tests run it as a VPN server of another make than
# the engine (VLESS with Reality, Trojan). It is a test peer only and never
# shipped. Safe to run again: it does nothing when the pinned version is
# already there. Without a Go toolchain it says so and exits 0; the tests
# that need it then skip.
#
#   scripts/install-xray.sh [BUILD_DIR]     (default: build)
set -eu

XRAY_VERSION=v1.260327.0
XRAY_MODULE=github.com/xtls/xray-core

root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${1:-build}

script_name=install-xray
go_module=$XRAY_MODULE
go_version=$XRAY_VERSION
no_go_note="the Xray server tests will be skipped"
. "$root/scripts/go-env.sh"
tool=$bin_dir/xray

keep_pinned xray "Xray $XRAY_VERSION"

# The module's command package is named `main`: it is built into a folder
# of its own and renamed.
staging=$bin_dir/.xray-build
mkdir -p "$staging" "$GOPATH" "$GOCACHE"
echo "install-xray: building Xray $XRAY_VERSION"
GOBIN=$staging "$go_tool" install -trimpath -ldflags "-s -w" "$XRAY_MODULE/main@$XRAY_VERSION"
mv -f "$staging/main" "$tool"
rmdir "$staging"
"$tool" version | head -n 1
to_cache xray
