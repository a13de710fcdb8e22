#!/usr/bin/env bash
# Makes a minimal Debian root file system with debootstrap (minbase, plus
# ca-certificates so that the root has a trust store of its own), once, and
# keeps it as a tarball outside the clone, for the tests that run the static
# program on an older system (tests/static). The tarball's name carries the
# suite and a key of the suite, the packages, the mirror, debootstrap's
# version and the recipe's number; a machine that already has it skips the
# build (debootstrap takes minutes).
#
# Usage: scripts/roots.sh SUITE        (run as root; e.g. bullseye)
# Prints the tarball's path on its last line. The cache folder is
# $LORWICK_ROOTS_CACHE, by default /var/cache/lorwick-roots; the mirror is
# $LORWICK_DEBIAN_MIRROR, by default http://deb.debian.org/debian.
set -euo pipefail

suite="${1:-}"
if [ -z "$suite" ]; then
  echo "usage: scripts/roots.sh SUITE" >&2
  exit 2
fi
cache_root="${LORWICK_ROOTS_CACHE:-/var/cache/lorwick-roots}"
mirror="${LORWICK_DEBIAN_MIRROR:-http://deb.debian.org/debian}"
include=ca-certificates
# Bump when the way the root is made changes.
recipe=1

if ! command -v debootstrap >/dev/null 2>&1; then
  echo "roots: debootstrap is not installed (run scripts/setup.sh)" >&2
  exit 1
fi
debootstrap_version="$(dpkg-query -W -f='${Version}' debootstrap)"
key="$(printf '%s\n' "$suite" minbase "$include" "$mirror" "$debootstrap_version" "recipe $recipe" |
  sha256sum | cut -c1-16)"
tarball="$cache_root/$suite-$key.tar"

if [ -f "$tarball" ]; then
  echo "roots: cached ($suite, $include)" >&2
  echo "$tarball"
  exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "roots: debootstrap must run as root" >&2
  exit 1
fi

echo "roots: making $suite (minbase, $include) from $mirror into $tarball" >&2
mkdir -p "$cache_root"
work="$(mktemp -d "$cache_root/.work-XXXXXX")"
trap 'rm -rf "$work"' EXIT
if ! debootstrap --variant=minbase --include="$include" "$suite" "$work/root" "$mirror" \
  >"$work/debootstrap.log" 2>&1; then
  tail -n 40 "$work/debootstrap.log" >&2
  exit 1
fi
tar -C "$work/root" -cf "$work/root.tar" .
# Renamed into place within the cache folder, so a tarball that is there is whole.
mv "$work/root.tar" "$tarball"
echo "roots: done" >&2
echo "$tarball"
