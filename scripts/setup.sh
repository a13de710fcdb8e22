#!/usr/bin/env bash
# Installs every Debian package that building, testing and demonstrating
# lorwick-mcp needs. Safe to run any number of times (run as root, or with sudo
# available).
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config git ca-certificates python3
  libsimdjson-dev libfmt-dev libcurl4-openssl-dev zlib1g-dev libssl-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libcpp-httplib-dev nghttp2-server openssl libsqlite3-dev
)

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

export DEBIAN_FRONTEND=noninteractive
as_root apt-get update -qq
as_root apt-get install -y -qq --no-install-recommends "${packages[@]}" >/dev/null
echo "setup: ${#packages[@]} packages present"
