#!/usr/bin/env bash
# lorwick-mcp, the statically linked program (preset static), beside the floors: every speed
# figure is a ratio to a floor taken in the same run, the programs taking turns, so that a
# busy machine moves all sides alike. Prints, each section with the load average beside it:
#   - start to the first answer beside floor (no libcurl) and floor_http, and the dynamically
#     linked release build beside them for context;
#   - sequential calls beside floor_http, and 1,000 calls in flight beside floor_multi (and
#     floor_http), against canned_api;
#   - memory with 1,000 calls in flight to a 10 s service, beside floor_multi's;
#   - CPU per call at 1,000 to 16,000 calls in flight to a slow service, floor_multi beside;
#   - memory after bursts of 1,000 to 20,000 calls that end by their timeout;
#   - exit after end of input, idle CPU, cancellation latency, progress when threads are refused;
#   - instructions per sequential call beside floor_headers (callgrind, bench/instructions.sh);
#   - 16 MiB message decoding speed (bench/channel_bench, release preset);
# then one summary line per target with its figure and whether it meets it.
#
# floor_multi and floor_headers, the floors that stand for libcurl alone, are linked like the
# program: statically, with the same libcurl.a, the archives its pkg-config file names and the
# same libc.a, so that a ratio to them is the program's own work and not the difference between
# two builds of libcurl (their resolvers alone differ by tens of KB per transfer). floor_multi linked with the system's shared libcurl
# is shown beside it in the memory figures; floor_http and the start-up floor are the shared
# yardsticks, built as their README says.
#
# usage: bench/ratio.sh [--quick] [--no-build]
#   --quick     fewer rounds, levels and calls (a few minutes once built)
#   --no-build  use the static and release builds as they are
#
# Needs the reference programs in ../shared/bench relative to the repository root (override
# with LORWICK_SHARED=DIR), a C compiler, libcurl's development files, valgrind, python3, and the
# static libraries of scripts/deps.sh static (built here when missing, which takes minutes).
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
static_dir="$root/build/static"
rel="$root/build/release"
deps="${LORWICK_STATIC_DEPS:-/var/cache/lorwick-static-deps/current}"
started=$SECONDS

[[ -f "$shared/canned_api.c" && -f "$shared/floor_http.c" && -f "$shared/floor.c" ]] ||
  { echo "ratio.sh: no canned_api.c / floor_http.c / floor.c in $shared" >&2; exit 1; }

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

loadavg() { cut -d' ' -f1-3 /proc/loadavg; }

echo "load average before building: $(cat /proc/loadavg)"
dirty=""
[[ -n "$(git -C "$root" status --porcelain --untracked-files=no 2>/dev/null)" ]] &&
  dirty=" plus uncommitted changes in the tree"
echo "commit: $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)$dirty"

if (( build )); then
  if [[ ! -f "$deps/.complete" ]]; then
    echo "ratio.sh: building the static libraries first (scripts/deps.sh static; minutes)" >&2
    (cd "$root" && timeout 3600 bash scripts/deps.sh static) >&2
  fi
  (cd "$root" && timeout 300 cmake --preset static >/dev/null &&
    timeout 1800 cmake --build --preset static -j2 --target lorwick-mcp) >&2
  (cd "$root" && timeout 300 cmake --preset release >/dev/null &&
    timeout 1800 cmake --build --preset release -j2 --target lorwick-mcp channel_bench) >&2
fi
mcp="$static_dir/src/main/lorwick-mcp"
[[ -x "$mcp" ]] || { echo "ratio.sh: no static build at $mcp (run without --no-build)" >&2; exit 1; }
# The floors are linked here with the static libraries as they are now: the program must have
# been linked with the same ones.
echo "static libraries: $(readlink -f "$deps") ($(head -1 "$deps/VERSIONS" 2>/dev/null))"
if [[ "$deps/lib/libcurl.a" -nt "$mcp" ]]; then
  echo "NOTE: $deps/lib/libcurl.a is newer than the program: the floors linked now and the" \
    "program may have different libraries (run without --no-build)"
fi
dynamic=()
if [[ -x "$rel/src/main/lorwick-mcp" ]]; then
  dynamic=(--dynamic "$rel/src/main/lorwick-mcp")
else
  echo "ratio.sh: no release build at $rel: no dynamic start-up row and no decoding figure" >&2
fi

mkdir -p "$out"
home="$(sed -n 's/^LORWICK_HOME_PAGE:[A-Z]*=//p' "$static_dir/CMakeCache.txt" 2>/dev/null)"
timeout 120 cc -O2 -Wall -o "$out/canned_api" "$shared/canned_api.c"
timeout 120 cc -O2 -Wall -o "$out/floor" "$shared/floor.c"
timeout 120 cc -O2 -Wall -o "$out/floor_http" "$shared/floor_http.c" -lcurl
# floor_multi sends the User-Agent the program sends.
timeout 120 cc -O2 -Wall -DHOME_PAGE="\"${home:-https://quorvel.io}\"" -o "$out/floor_multi" \
  "$root/bench/floor_multi.c" -lcurl
timeout 120 cc -O2 -Wall -o "$out/ratio_driver" "$root/bench/ratio_driver.c"
# floor_multi linked like the program. The linker's warnings about name-service functions in a
# static program do not matter: the floor only ever reaches 127.0.0.1.
archives=($(sed -n 's/^Libs.private://p' "$deps/lib/pkgconfig/libcurl.pc" 2>/dev/null |
  tr ' ' '\n' | grep '\.a$' || true))
timeout 120 cc -O2 -Wall -static -DCURL_STATICLIB -I"$deps/include" \
  -DHOME_PAGE="\"${home:-https://quorvel.io}\"" -o "$out/floor_multi_static" \
  "$root/bench/floor_multi.c" "$deps/lib/libcurl.a" "${archives[@]}" -lpthread \
  2>"$out/floor_multi_static.log" ||
  { cat "$out/floor_multi_static.log" >&2; echo "ratio.sh: cannot link floor_multi statically" >&2; exit 1; }

summary="$out/summary.tsv"
: >"$summary"
trouble=()

echo
echo "program measured: $mcp (static)"
set +e
timeout 1200 "$out/ratio_driver" "${quick[@]}" --summary "$summary" --start-floor "$out/floor" \
  "${dynamic[@]}" --multi-dynamic "$out/floor_multi" \
  "$mcp" "$out/floor_http" "$out/floor_multi_static" "$out/canned_api" &
driver_pid=$!
wait "$driver_pid"
rc=$?
driver_pid=""
set -e
(( rc == 0 )) || trouble+=("the driver ended early (exit $rc): the figures it had not reached are missing")

# Counts are deterministic: fewer calls than bench/instructions.sh's default do.
calls=500
context=()
if (( ${#quick[@]} )); then
  calls=200
elif [[ ${#dynamic[@]} -gt 0 ]]; then
  context=(--context "${dynamic[1]}")
fi
echo
echo "== instructions per sequential get_note call (bench/instructions.sh)   (load average $(loadavg))"
if ! RATIO_SUMMARY="$summary" LORWICK_STATIC_DEPS="$deps" timeout 900 \
    bash "$root/bench/instructions.sh" --program "$mcp" "${context[@]}" "$calls"; then
  trouble+=("bench/instructions.sh failed: no instruction count")
fi

echo
echo "== 16 MiB message read, framed and decoded (bench/channel_bench, release preset)   (load average $(loadavg))"
bench="$rel/bench/channel_bench"
if [[ -x "$bench" ]]; then
  min_time=1
  (( ${#quick[@]} )) && min_time=0.3
  # decode:0 only cuts the input into messages; decode:1 also decodes them, and is the figure
  # the target (>= 1 GB/s) is for. GB here are 10^9 bytes.
  timeout 300 "$bench" --benchmark_filter='BM_Big16MiB' \
    --benchmark_min_time="$min_time" --benchmark_format=json 2>/dev/null |
    python3 -c '
import json, sys
summary = sys.argv[1]
for b in json.load(sys.stdin)["benchmarks"]:
    gbs = b["bytes_per_second"] / 1e9
    # The target is for a message that is mostly one long text; the structured one is context.
    target = b["name"].endswith("decode:1") and "Text" in b["name"]
    verdict = ("meets" if gbs >= 1 else "misses") if target else (
        "(context)" if b["name"].endswith("decode:1") else "(framing only)")
    print("  %-32s %6.3f GB/s  %7.1f %s per message   %s"
          % (b["name"], gbs, b["real_time"], b["time_unit"], verdict))
    if target:
        with open(summary, "a") as f:
            f.write("16 MiB text message decoded\t%.2f GB/s\t>= 1 GB/s\t%s\n" % (gbs, verdict))
' "$summary" || trouble+=("bench/channel_bench failed: no decoding figure")
else
  echo "  $bench not built (run without --no-build)"
  trouble+=("no decoding figure: channel_bench is not built")
fi

echo
echo "== summary   (load average at end $(loadavg); $((SECONDS - started)) s in all)"
python3 - "$summary" <<'EOF'
import sys
rows = [line.rstrip("\n").split("\t") for line in open(sys.argv[1]) if line.strip()]
w = max([len(r[0]) for r in rows] + [10])
f = max([len(r[1]) for r in rows] + [6])
t = max([len(r[2]) for r in rows] + [6])
print("%-*s  %-*s  %-*s  %s" % (w, "target", f, "figure", t, "wanted", "verdict"))
for r in rows:
    print("%-*s  %-*s  %-*s  %s" % (w, r[0], f, r[1], t, r[2], r[3]))
met = sum(r[3] == "meets" for r in rows)
print("%d of %d met" % (met, len(rows)))
EOF
for t in "${trouble[@]}"; do echo "NOTE: $t"; done
