#!/usr/bin/env bash
# lorwick-mcp beside the floor: every speed figure as a ratio to floor_http taken in the same
# run, against the canned_api service, plus lorwick-mcp's own peak RSS, exit time after end of
# input, idle CPU, cancellation latency, progress of calls and a ping when the system refuses
# new threads (an address-space cap), and 16 MiB message decoding speed. Prints the load
# average before and after, because on a shared machine the absolute figures drift.
#
# usage: bench/ratio.sh [--quick] [--no-build]
#   --quick     one round and fewer calls (about two minutes once built; the refused-threads
#               figure alone may take 60 s when calls wait for threads)
#   --no-build  use the release build as it is
#
# Needs the reference programs in ../shared/bench relative to the repository root (override
# with LORWICK_SHARED=DIR), a C compiler, and libcurl's development files.
set -euo pipefail

quick=()
build=1
for a in "$@"; do
  case "$a" in
    --quick) quick=(--quick) ;;
    --no-build) build=0 ;;
    *) echo "usage: $0 [--quick] [--no-build]" >&2; exit 2 ;;
  esac
done

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
shared="${LORWICK_SHARED:-$root/../shared}/bench"
out="$root/build/ratio"
rel="$root/build/release"

[[ -f "$shared/canned_api.c" && -f "$shared/floor_http.c" ]] ||
  { echo "ratio.sh: no canned_api.c / floor_http.c in $shared" >&2; exit 1; }

driver_pid=""
cleanup() {
  # The driver kills its own children on every way out, and they die with it in any case.
  if [[ -n "$driver_pid" ]] && kill -0 "$driver_pid" 2>/dev/null; then
    kill -TERM "$driver_pid" 2>/dev/null || true
    for _ in 1 2 3 4 5 6 7 8 9 10; do kill -0 "$driver_pid" 2>/dev/null || break; sleep 0.2; done
    kill -KILL "$driver_pid" 2>/dev/null || true
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

echo "load average before building: $(cat /proc/loadavg)"
dirty=""
[[ -n "$(git -C "$root" status --porcelain --untracked-files=no 2>/dev/null)" ]] &&
  dirty=" plus uncommitted changes in the tree"
echo "commit: $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)$dirty"

if (( build )); then
  (cd "$root" && timeout 300 cmake --preset release >/dev/null &&
    timeout 1800 cmake --build --preset release -j2 --target lorwick-mcp channel_bench) >&2
fi
mcp="$rel/src/main/lorwick-mcp"
[[ -x "$mcp" ]] || { echo "ratio.sh: no release build at $mcp" >&2; exit 1; }

mkdir -p "$out"
timeout 120 cc -O2 -Wall -o "$out/canned_api" "$shared/canned_api.c"
timeout 120 cc -O2 -Wall -o "$out/floor_http" "$shared/floor_http.c" -lcurl
timeout 120 cc -O2 -Wall -o "$out/ratio_driver" "$root/bench/ratio_driver.c"

echo
timeout 600 "$out/ratio_driver" "${quick[@]}" "$mcp" "$out/floor_http" "$out/canned_api" &
driver_pid=$!
wait "$driver_pid"
driver_pid=""

echo
bench="$rel/bench/channel_bench"
if [[ -x "$bench" ]]; then
  min_time=1
  (( ${#quick[@]} )) && min_time=0.3
  echo "16 MiB message read, framed and decoded (bench/channel_bench; target >= 1 GB/s):"
  # decode:0 only cuts the input into messages; decode:1 also decodes them, and is the figure
  # the target is for. GB here are 10^9 bytes.
  timeout 300 "$bench" --benchmark_filter='BM_Big16MiB' \
    --benchmark_min_time="$min_time" --benchmark_format=json 2>/dev/null |
    python3 -c '
import json, sys
for b in json.load(sys.stdin)["benchmarks"]:
    gbs = b["bytes_per_second"] / 1e9
    verdict = ("meets" if gbs >= 1 else "misses") if b["name"].endswith("decode:1") else "(framing only)"
    print("  %-32s %6.3f GB/s  %7.1f %s per message   %s"
          % (b["name"], gbs, b["real_time"], b["time_unit"], verdict))
'
else
  echo "16 MiB decode: $bench not built (run without --no-build)"
fi

echo
echo "load average at end: $(cat /proc/loadavg)"
