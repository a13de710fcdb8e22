#!/usr/bin/env bash
# Instructions per sequential get_note call, lorwick-mcp beside floor_http, counted by callgrind
# against canned_api. Unlike the timings of bench/ratio.sh, the counts hardly move with the
# load of the machine, so they show what a change to the code of a call is worth. Each count is
# split by where the instructions run (the program, libcurl, libc, the rest), and a third
# program, bench/floor_headers.c, shows what libcurl alone spends on the request headers every
# call of lorwick-mcp must carry: lorwick-mcp's count is held against it (target <= 1.5x; every
# message is read into a value tree and every result written from one, a few thousand
# instructions of each call).
# When lorwick-mcp is linked statically, floor_headers is also built the same way, with the same
# libcurl.a, libc.a and the rest, and the verdict is taken against that one, so that the ratio
# is the program's own work and not a difference between two builds of libcurl; the other is
# shown beside it. A fourth program, bench/floor_raw.c, makes the same GET without libcurl.
#
# usage: bench/instructions.sh [--program PATH] [--context PATH] [CALLS]
#   --program PATH  the lorwick-mcp to count (or LORWICK_MCP=PATH); default the static build
#                   (build/static), or the release build when there is no static one
#   --context PATH  a second build of lorwick-mcp counted beside it, e.g. the release build
#   CALLS           calls per count (default 2000; each run takes a few seconds per 1000)
# env: RATIO_SUMMARY=FILE appends the verdict as one tab-separated line (bench/ratio.sh does).
#
# Where the instructions run: in a dynamically linked program, by the object file callgrind
# finds each function in (the program with what it links in statically, libcurl.so, libc.so,
# and the rest: the dynamic loader, libcrypto, ...). A static program is one object, so there
# each function is placed by its name: libcurl's if libcurl.a defines it (its internal static
# functions included), libc's if glibc's libc.a does, the rest's if the static OpenSSL, zlib,
# nghttp2 or c-ares archive does, and the program's own otherwise (libstdc++ included, which
# the dynamic build links in statically too), so the two splits can be set side by side.
#
# Needs valgrind, python3, binutils (nm), a C compiler, libcurl's development files, the static
# build (cmake --preset static && cmake --build --preset static --target lorwick-mcp) or the
# release build, and the reference programs in ../shared/bench (override with
# LORWICK_SHARED=DIR).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
calls=2000
mcp="${LORWICK_MCP:-}"
context=""
while (($#)); do
  case "$1" in
    --program) mcp="${2:?}"; shift 2 ;;
    --context) context="${2:?}"; shift 2 ;;
    [1-9]*) calls="$1"; shift ;;
    *) echo "usage: $0 [--program PATH] [--context PATH] [CALLS]" >&2; exit 2 ;;
  esac
done
[[ "$calls" =~ ^[1-9][0-9]*$ ]] || { echo "usage: $0 [--program PATH] [--context PATH] [CALLS]" >&2; exit 2; }

shared="${LORWICK_SHARED:-$root/../shared}/bench"
out="$root/build/ratio"
if [[ -z "$mcp" ]]; then
  mcp="$root/build/static/src/main/lorwick-mcp"
  [[ -x "$mcp" ]] || mcp="$root/build/release/src/main/lorwick-mcp"
fi
[[ -x "$mcp" ]] || { echo "instructions.sh: no lorwick-mcp at $mcp" >&2; exit 1; }
[[ -z "$context" || -x "$context" ]] || { echo "instructions.sh: no program at $context" >&2; exit 1; }
command -v valgrind >/dev/null || { echo "instructions.sh: valgrind is not installed" >&2; exit 1; }
static_deps="${LORWICK_STATIC_DEPS:-/var/cache/lorwick-static-deps/current}"
syslib=/usr/lib/x86_64-linux-gnu

mkdir -p "$out"
timeout 120 cc -O2 -Wall -o "$out/canned_api" "$shared/canned_api.c"
timeout 120 cc -O2 -Wall -o "$out/floor_http" "$shared/floor_http.c" -lcurl
# floor_headers sends the User-Agent lorwick-mcp sends.
home=""
for cache in "$root/build/static/CMakeCache.txt" "$root/build/release/CMakeCache.txt"; do
  [[ -z "$home" && -f "$cache" ]] && home="$(sed -n 's/^LORWICK_HOME_PAGE:[A-Z]*=//p' "$cache")"
done
timeout 120 cc -O2 -Wall -DHOME_PAGE="\"${home:-https://quorvel.io}\"" -o "$out/floor_headers" \
  "$root/bench/floor_headers.c" -lcurl
timeout 120 cc -O2 -Wall -DHOME_PAGE="\"${home:-https://quorvel.io}\"" -o "$out/floor_raw" \
  "$root/bench/floor_raw.c"

work="$(mktemp -d)"
api_pid=""
cleanup() {
  [[ -n "$api_pid" ]] && kill "$api_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# canned_api prints its port on the first line and exits by itself after the given seconds.
"$out/canned_api" 0 1800 >"$work/port" &
api_pid=$!
for _ in $(seq 50); do [[ -s "$work/port" ]] && break; sleep 0.1; done
port="$(head -1 "$work/port")"
[[ -n "$port" ]] || { echo "instructions.sh: canned_api gave no port" >&2; exit 1; }

# Whether a program is statically linked: no program interpreter.
is_static() { ! LC_ALL=C readelf -l "$1" 2>/dev/null | grep -q 'INTERP'; }

# floor_headers linked like a static lorwick-mcp: the static libcurl.a and the archives its
# pkg-config file names (OpenSSL, zlib, nghttp2 and whatever else it was built with), glibc's
# libc.a. The linker's warnings
# about name-service functions in a static program do not matter here: the floor only ever
# reaches 127.0.0.1.
headers_static=""
if is_static "$mcp"; then
  archives=($(sed -n 's/^Libs.private://p' "$static_deps/lib/pkgconfig/libcurl.pc" 2>/dev/null |
    tr ' ' '\n' | grep '\.a$' || true))
  headers_static="$out/floor_headers_static"
  timeout 120 cc -O2 -Wall -static -DCURL_STATICLIB -I"$static_deps/include" \
    -DHOME_PAGE="\"${home:-https://quorvel.io}\"" -o "$headers_static" \
    "$root/bench/floor_headers.c" "$static_deps/lib/libcurl.a" "${archives[@]}" -lpthread \
    2>"$out/floor_headers_static.log" ||
    { cat "$out/floor_headers_static.log" >&2; echo "instructions.sh: cannot link floor_headers statically" >&2; exit 1; }
fi

# The symbol tables a static program's functions are placed by: "GROUP NAME" lines, every
# function an archive defines, local ones included.
symbols="$work/symbols"
if is_static "$mcp" || { [[ -n "$context" ]] && is_static "$context"; }; then
  [[ -f "$static_deps/lib/libcurl.a" ]] ||
    { echo "instructions.sh: no $static_deps/lib/libcurl.a to place libcurl's functions by" >&2; exit 1; }
  {
    nm --defined-only "$static_deps/lib/libcurl.a" 2>/dev/null | awk 'NF == 3 && $2 ~ /^[TtWwi]$/ { print "libcurl", $3 }'
    nm --defined-only "$syslib/libc.a" 2>/dev/null | awk 'NF == 3 && $2 ~ /^[TtWwi]$/ { print "libc", $3 }'
    for lib in libssl libcrypto libz libnghttp2 libcares; do
      [[ -f "$syslib/$lib.a" ]] &&
        nm --defined-only "$syslib/$lib.a" 2>/dev/null | awk 'NF == 3 && $2 ~ /^[TtWwi]$/ { print "other", $3 }'
    done
  } >"$symbols"
else
  : >"$symbols"
fi

# Counts the instructions of one run of PROGRAM: start, initialize, N calls, end of input.
# Prints "total N", then "GROUP N" for own, libcurl, libc and other.
count() {
  local program="$1" n="$2" static=0
  is_static "$program" && static=1
  timeout 900 python3 - "$program" "$n" "$port" "$work" "$static" "$symbols" <<'EOF'
import os, re, subprocess, sys
program, n, port, work, static, symbols = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5] == "1", sys.argv[6]
env = dict(os.environ, LORWICK_BASE=f"http://127.0.0.1:{port}", LORWICK_KEY="bench-key",
           NO_PROXY="127.0.0.1")
for name in ("HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy", "LORWICK_DEBUG", "LORWICK_TIMEOUT"):
    env.pop(name, None)
log = os.path.join(work, "valgrind.log")
data = os.path.join(work, "callgrind.out")
# Names stay mangled, as the symbol tables have them.
p = subprocess.Popen(["valgrind", "--tool=callgrind", "--demangle=no", "--log-file=" + log,
                      "--callgrind-out-file=" + data, program],
                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
def ask(line):
    p.stdin.write(line.encode() + b"\n")
    p.stdin.flush()
    answer = p.stdout.readline()
    if not answer:
        sys.exit(f"{program} ended early")
    return answer
ask('{"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",'
    '"capabilities":{},"clientInfo":{"name":"bench","version":"1"}}}')
p.stdin.write(b'{"jsonrpc":"2.0","method":"notifications/initialized"}\n')
for i in range(1, n + 1):
    answer = ask('{"jsonrpc":"2.0","id":%d,"method":"tools/call","params":{"name":"get_note",'
                 '"arguments":{"note":"42"}}}' % i)
    if i == 1 and b'"isError":true' in answer:
        sys.exit(f"{program}: the call failed: {answer[:300]!r}")
p.stdin.close()
p.wait()
refs = re.search(r"refs:\s+([\d,]+)", open(log).read())
if not refs:
    sys.exit("no instruction count in the valgrind log")

# Self cost of every function, read from callgrind's own file: "ob=" names the object of the
# functions that follow, "fn=" the function the cost lines below it belong to, and the cost
# line right after a "calls=" line is the call's inclusive cost, not the caller's own.
# Names are compressed: "(id) name" the first time, "(id)" after; fn/cfn share one table,
# ob/cob another.
space = {"ob": "ob", "cob": "ob", "fn": "fn", "cfn": "fn"}
names = {"ob": {}, "fn": {}}
cost = {}
ob = fn = None
after_calls = False
for line in open(data, errors="replace"):
    c = line[:1]
    if c.isdigit() or c in "+-*":
        if after_calls:
            after_calls = False
            continue
        parts = line.split()
        if len(parts) >= 2:
            key = (ob, fn)
            cost[key] = cost.get(key, 0) + int(parts[1])
        continue
    key, eq, val = line.rstrip("\n").partition("=")
    if not eq:
        continue
    if key == "calls":
        after_calls = True
    elif key in space:
        table = names[space[key]]
        m = re.match(r"\((\d+)\)(?: (.*))?$", val)
        name = val
        if m:
            if m.group(2) is not None:
                table[m.group(1)] = m.group(2)
            name = table.get(m.group(1), "?")
        if key == "ob":
            ob = name
        elif key == "fn":
            fn = name

groups = {"own": 0, "libcurl": 0, "libc": 0, "other": 0}
if static:
    placed = {}
    for line in open(symbols):
        group, name = line.split()
        placed.setdefault(name, group)  # libcurl's first, then libc's, then the rest
    for (obj, func), n in cost.items():
        name = func or ""
        group = placed.get(name) or placed.get(name.split(".")[0])  # clones: foo.part.0
        groups[group or "own"] += n
else:
    own = os.path.basename(program)
    for (obj, func), n in cost.items():
        base = os.path.basename(obj or "")
        group = ("own" if base == own else "libcurl" if base.startswith("libcurl.so")
                 else "libc" if base.startswith("libc.so") else "other")
        groups[group] += n
total = int(refs.group(1).replace(",", ""))
# What the file does not place (there should be nothing) is counted as other.
groups["other"] += total - sum(groups.values())
print("total", total)
for name, n in groups.items():
    print(name, n)
EOF
}

# Instructions per call: the run with CALLS+1 calls less the run with one, divided by CALLS,
# in total and for the program itself, libcurl, libc and everything else.
per_call() {
  local program="$1"
  count "$program" 1 >"$work/base"
  count "$program" "$((calls + 1))" >"$work/more"
  python3 - "$work/base" "$work/more" "$calls" <<'EOF'
import sys
def read(path):
    return {k: int(v) for k, v in (line.split() for line in open(path) if line.strip())}
base, more, calls = read(sys.argv[1]), read(sys.argv[2]), int(sys.argv[3])
def per(name):
    return round((more.get(name, 0) - base.get(name, 0)) / calls)
print(per("total"), per("own"), per("libcurl"), per("libc"), per("other"))
EOF
}

echo "commit: $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)"
echo "instructions per sequential get_note call (callgrind, $calls calls; start-up and exit taken"
echo "out), and where they run: the program's own code (with what it links in statically),"
echo "libcurl, libc, and everything else (the dynamic loader, OpenSSL, zlib, ...). floor_headers"
echo "is floor_http sending the four request headers lorwick-mcp must send (bench/floor_headers.c),"
echo "floor_raw the same GET written and read by hand on a plain socket (bench/floor_raw.c)."
echo "lorwick-mcp: $mcp ($(is_static "$mcp" && echo "static: split by function name" || echo "dynamic: split by object file"))"
[[ -n "$context" ]] &&
  echo "context:     $context ($(is_static "$context" && echo "static: split by function name" || echo "dynamic: split by object file"))"
printf '  %-24s %8s %8s %8s %8s %8s %8s %9s\n' "" total own libcurl libc other "/ http" "/ headers"
# The floor_headers the verdict is taken against: the one linked like lorwick-mcp.
ref=floor_headers
[[ -n "$headers_static" ]] && ref=floor_headers_static
declare -A per
list=(floor_http floor_headers)
[[ -n "$headers_static" ]] && list+=(floor_headers_static)
list+=(floor_raw lorwick-mcp)
[[ -n "$context" ]] && list+=(context)
for name in "${list[@]}"; do
  program="$out/$name"
  label="$name"
  case "$name" in
    floor_headers_static) label="floor_headers (static)" ;;
    lorwick-mcp) program="$mcp"; label="lorwick-mcp ($(is_static "$mcp" && echo static || echo dynamic))" ;;
    context) program="$context"; label="lorwick-mcp ($(is_static "$context" && echo static || echo dynamic))" ;;
  esac
  read -r total own curl libc other < <(per_call "$program")
  per[$name]=$total
  r_http="$(awk -v a="$total" -v b="${per[floor_http]}" 'BEGIN { printf "%.2fx", a / b }')"
  # Each against the floor_headers linked the same way as itself.
  like=floor_headers
  [[ -n "$headers_static" ]] && is_static "$program" && like=floor_headers_static
  r_head="-"
  [[ -n "${per[$like]:-}" ]] &&
    r_head="$(awk -v a="$total" -v b="${per[$like]}" 'BEGIN { printf "%.2fx", a / b }')"
  printf '  %-24s %8d %8d %8d %8d %8d %8s %9s\n' "$label" "$total" "$own" "$curl" "$libc" "$other" \
    "$r_http" "$r_head"
done
ratio="$(awk -v a="${per[lorwick-mcp]}" -v b="${per[$ref]}" 'BEGIN { printf "%.2f", a / b }')"
target=1.5
verdict="$(awk -v r="$ratio" -v t="$target" 'BEGIN { print (r <= t ? "meets" : "misses") }')"
also=""
if [[ "$ref" != floor_headers ]]; then
  also="$(awk -v a="${per[lorwick-mcp]}" -v b="${per[floor_headers]}" 'BEGIN { printf "%.2f", a / b }')"
  echo "(\"/ headers\" is against the floor_headers linked the same way: a static program against"
  echo " floor_headers linked statically with the same libraries; against the dynamically linked"
  echo " floor_headers the static lorwick-mcp's count is ${also}x)"
fi
printf 'lorwick-mcp / floor_headers%s: %sx   target <= %sx   %s\n' \
  "$([[ "$ref" != floor_headers ]] && echo " (static)")" "$ratio" "$target" "$verdict"
if [[ -n "${RATIO_SUMMARY:-}" ]]; then
  figure="${ratio}x (${per[lorwick-mcp]} per call)"
  [[ -n "$also" ]] && figure="${ratio}x (${per[lorwick-mcp]}; ${also}x dynamic floor)"
  printf '%s\t%s\t%s\t%s\n' "instructions per sequential call / floor_headers" \
    "$figure" "<= ${target}x" "$verdict" >>"$RATIO_SUMMARY"
fi
