#!/usr/bin/env bash
# Builds every release artifact into dist/:
#   lorwick-mcp-<version>-windows-x86_64.zip   lorwick-mcp.exe and the wiring guide
#   lorwick-mcp-<version>-linux-x86_64.tar.gz  bin/lorwick-mcp and share/doc/lorwick-mcp/
#   lorwick-mcp_<version>_amd64.deb            the same, under /usr (CPack)
# <version> is the project version and the short source revision. The Linux
# program comes from the release preset, the exe from the windows preset
# (its libraries from scripts/windows-deps.sh).
# Usage: scripts/package.sh
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${LORWICK_SKIP_SETUP:-}" != "1" ]; then bash scripts/setup.sh; fi

rev="$(git rev-parse --short=7 HEAD)"
if [ -n "$(git status --porcelain --untracked-files=no)" ]; then rev="$rev.dirty"; fi
project_version="$(sed -n 's/^project(lorwick-mcp VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
version="$project_version+git$rev"
dist="$PWD/dist"
rm -rf "$dist"
mkdir -p "$dist"
stage="$(mktemp -d)"
trap 'rm -rf "$stage"' EXIT

# Linux: the release build, installed into a staging folder for the tarball,
# and packaged by CPack.
cmake --preset release -DLORWICK_PACKAGE_REVISION="$rev" >/dev/null
cmake --build --preset release --target lorwick-mcp
cmake --install build/release --prefix "$stage/linux/lorwick-mcp-$version" --component program
tar -C "$stage/linux" -czf "$dist/lorwick-mcp-$version-linux-x86_64.tar.gz" "lorwick-mcp-$version"
(cd build/release && cpack -G DEB -B "$stage/deb" >/dev/null)
cp "$stage"/deb/*.deb "$dist/"

# Windows: the static exe, checked to need no DLL beyond Windows' own.
# The windows preset reads the libraries through the cache's "current" link.
deps="$(bash scripts/windows-deps.sh | tail -n 1)"
cmake --preset windows -DLORWICK_WINDOWS_DEPS="$(dirname "$deps")/current" >/dev/null
cmake --build --preset windows --target lorwick-mcp
exe=build/windows/src/main/lorwick-mcp.exe
bash scripts/check-imports.sh "$exe"
win="$stage/windows/lorwick-mcp-$version-windows-x86_64"
mkdir -p "$win"
cp "$exe" "$win/lorwick-mcp.exe"
cp mcp/README.md "$win/wiring-guide.md"
(cd "$stage/windows" && cmake -E tar cf "$dist/lorwick-mcp-$version-windows-x86_64.zip" --format=zip \
  "lorwick-mcp-$version-windows-x86_64")

ls -l "$dist"
