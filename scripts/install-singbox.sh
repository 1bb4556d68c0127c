#!/bin/sh
# Builds the pinned sing-box engine from its Go module into BUILD_DIR/engines/bin
# for the real-engine tests. Safe to run again: it does nothing when the pinned
# version with the same build tags is already there. Without a Go toolchain it
# says so and exits 0; the real-engine tests then skip.
#
#   scripts/install-singbox.sh [BUILD_DIR]     (default: build)
set -eu

SINGBOX_VERSION=v1.12.25
# quic: Hysteria2; utls: VLESS Reality; wireguard: the WireGuard endpoint;
# clash_api: the local controller; gvisor: the tun inbound's stack.
SINGBOX_TAGS=with_quic,with_utls,with_wireguard,with_clash_api,with_gvisor

root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${1:-build}

script_name=install-singbox
go_module=github.com/sagernet/sing-box
go_version=$SINGBOX_VERSION
go_tags=$SINGBOX_TAGS
no_go_note="real-engine tests will be skipped"
. "$root/scripts/go-env.sh"
engine=$bin_dir/sing-box

keep_pinned sing-box "sing-box $SINGBOX_VERSION"

mkdir -p "$bin_dir" "$GOPATH" "$GOCACHE"
echo "install-singbox: building sing-box $SINGBOX_VERSION ($SINGBOX_TAGS)"
"$go_tool" install -trimpath -tags "$SINGBOX_TAGS" \
  -ldflags "-s -w -X github.com/sagernet/sing-box/constant.Version=${SINGBOX_VERSION#v}" \
  "github.com/sagernet/sing-box/cmd/sing-box@$SINGBOX_VERSION"
"$engine" version | head -n 1
to_cache sing-box
