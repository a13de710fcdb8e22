#!/usr/bin/env bash
# The kept-open connection tables, measured again: get_note calls (and every
# tenth a create_draft, for the write counter) through nginx from Debian with
# TLS, HTTP/2 or HTTP/1.1 and gzip in front of the sandbox, in network
# namespaces of the run's own (tests/netfault/rig.py):
#   - 2,000 calls in bursts of 200 and of 20 against keepalive_requests 5,
#     10, 20, 50 and 100;
#   - warm-up with 30 calls, partition, nginx reload, heal after 4 s, then
#     30 calls one after the other;
#   - the idle-close race: keepalive_timeout 1s, 200 ms one-way delay, 40
#     calls 0.5 to 1.1 s apart.
# Each line says how many get_note and create_draft calls failed, and the
# write counter (titles stored twice). Needs root, nginx and nftables.
#
# usage: bench/netfault_tables.sh [BUILD_DIR]   (default build/debug)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build/debug}"
rig=(python3 "$root/tests/netfault/rig.py" --mcp "$build/src/main/lorwick-mcp"
     --sandbox "$build/src/sandbox/lorwick-sandbox")
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
for proto in h2 h1; do
  for n in 5 10 20 50 100; do
    for burst in 200 20; do
      timeout 600 "${rig[@]}" goaway --proto "$proto" --keepalive-requests "$n" --burst "$burst" \
        --calls 2000 || true
    done
  done
done
for proto in h1 h2; do
  timeout 600 "${rig[@]}" partition --proto "$proto" --calls 30 || true
done
for proto in h1 h2; do
  timeout 600 "${rig[@]}" idle --proto "$proto" --calls 40 || true
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
