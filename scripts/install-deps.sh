#!/bin/sh
# Installs whatever the build and the tests need and is not yet on this
# Debian machine. Safe to run again: it only acts on what is missing.
set -eu

APT_PACKAGES="build-essential pkg-config cmake ninja-build ccache
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler grpc-proto
  libnghttp2-dev libyaml-cpp-dev nlohmann-json3-dev libspdlog-dev libfmt-dev libcurl4-openssl-dev ca-certificates openssl
  googletest libgmock-dev python3 python3-grpcio python3-protobuf
  openvpn iproute2 openssl tcpdump python3-dnslib curl strace libnftables-dev nftables e2fsprogs
  libgtk-3-dev libepoxy-dev libwebkit2gtk-4.1-dev libbrotli-dev xvfb xdotool x11-apps imagemagick
  chromium chromium-headless-shell
  libsecret-1-dev gnome-keyring dbus-daemon dbus-bin trayer
  fonts-noto-color-emoji fonts-noto-cjk fonts-noto-core fontconfig x11vnc curl
  g++-mingw-w64-x86-64-posix wine wine64"

missing=""
for p in $APT_PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done

if [ -n "$missing" ]; then
  echo "installing:$missing"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $missing
fi
