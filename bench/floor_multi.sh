#!/usr/bin/env bash
# What libcurl's multi interface alone allows, measured the way bench/ratio.sh measures
# lorwick-mcp: bench/floor_multi.c (one thread, epoll, libcurl's socket interface, no JSON, no
# per-call work of its own) in the program's place, beside floor_http and beside another
# floor_multi against canned_api, then its memory with 1,000 calls in flight to a service that
# answers after 10 s, beside the other floor_multi's. Two equal programs side by side must come
# out at about 1.0x: this is also how the driver's plumbing is checked. Run twice: keeping 100
# idle connections for reuse, as lorwick-mcp does, and keeping 1,000, so that every connection
# of a burst is reused by the next one. Whatever a server built on libcurl does per call comes
# on top of these figures.
#
# usage: bench/floor_multi.sh [--quick]
#
# Needs the reference programs in ../shared/bench (override with LORWICK_SHARED=DIR), a C
# compiler and libcurl's development files.
set -euo pipefail

quick=()
for a in "$@"; do
  case "$a" in
    --quick) quick=(--quick) ;;
    *) echo "usage: $0 [--quick]" >&2; exit 2 ;;
  esac
done

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
shared="${LORWICK_SHARED:-$root/../shared}/bench"
out="$root/build/ratio"
[[ -f "$shared/canned_api.c" && -f "$shared/floor_http.c" && -f "$shared/floor.c" ]] ||
  { echo "floor_multi.sh: no canned_api.c / floor_http.c / floor.c in $shared" >&2; exit 1; }

mkdir -p "$out"
timeout 120 cc -O2 -Wall -o "$out/canned_api" "$shared/canned_api.c"
timeout 120 cc -O2 -Wall -o "$out/floor_http" "$shared/floor_http.c" -lcurl
timeout 120 cc -O2 -Wall -o "$out/floor" "$shared/floor.c"
timeout 120 cc -O2 -Wall -o "$out/ratio_driver" "$root/bench/ratio_driver.c"
# floor_multi sends the User-Agent lorwick-mcp sends, when there is a build to read it from.
home=""
for cache in "$root/build/static/CMakeCache.txt" "$root/build/release/CMakeCache.txt"; do
  [[ -z "$home" && -f "$cache" ]] && home="$(sed -n 's/^LORWICK_HOME_PAGE:[A-Z]*=//p' "$cache")"
done
timeout 120 cc -O2 -Wall -DHOME_PAGE="\"${home:-https://quorvel.io}\"" -o "$out/floor_multi" \
  "$root/bench/floor_multi.c" -lcurl

echo "commit: $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)"
for keep in 100 1000; do
  echo
  echo "=== floor_multi keeping $keep idle connections (load average $(cut -d' ' -f1-3 /proc/loadavg))"
  # Both floor_multi processes keep the same number.
  FLOOR_MAXCONNECTS=$keep timeout 600 "$out/ratio_driver" "${quick[@]}" --floor \
    --start-floor "$out/floor" "$out/floor_multi" "$out/floor_http" "$out/floor_multi" \
    "$out/canned_api"
done
