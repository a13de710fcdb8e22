#!/usr/bin/env bash
# Instructions per sequential get_note call, lorwick-mcp beside floor_http, counted by callgrind
# against canned_api. Unlike the timings of bench/ratio.sh, the counts hardly move with the
# load of the machine, so they show what a change to the code of a call is worth. Each count is
# split by where the instructions run (the program, libcurl, libc), and a third program,
# bench/floor_headers.c, shows what libcurl alone spends on the request headers every call
# of lorwick-mcp must carry; a fourth, bench/floor_raw.c, makes the same GET without libcurl.
#
# usage: bench/instructions.sh [CALLS]   (default 2000; each run takes a few seconds per 1000)
#
# Needs valgrind, python3, a C compiler, libcurl's development files, the release build
# (cmake --preset release && cmake --build --preset release --target lorwick-mcp) and the
# reference programs in ../shared/bench (override with LORWICK_SHARED=DIR).
set -euo pipefail

calls="${1:-2000}"
[[ "$calls" =~ ^[1-9][0-9]*$ ]] || { echo "usage: $0 [CALLS]" >&2; exit 2; }

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
shared="${LORWICK_SHARED:-$root/../shared}/bench"
out="$root/build/ratio"
mcp="$root/build/release/src/main/lorwick-mcp"
[[ -x "$mcp" ]] || { echo "instructions.sh: no release build at $mcp" >&2; exit 1; }
command -v valgrind >/dev/null || { echo "instructions.sh: valgrind is not installed" >&2; exit 1; }

mkdir -p "$out"
timeout 120 cc -O2 -Wall -o "$out/canned_api" "$shared/canned_api.c"
timeout 120 cc -O2 -Wall -o "$out/floor_http" "$shared/floor_http.c" -lcurl
# floor_headers sends the User-Agent the release build sends.
home="$(sed -n 's/^LORWICK_HOME_PAGE:[A-Z]*=//p' "$root/build/release/CMakeCache.txt" 2>/dev/null)"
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

# Counts the instructions of one run of PROGRAM: start, initialize, N calls, end of input.
count() {
  local program="$1" n="$2"
  timeout 900 python3 - "$program" "$n" "$port" "$work" <<'EOF'
import os, re, subprocess, sys
program, n, port, work = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
env = dict(os.environ, LORWICK_BASE=f"http://127.0.0.1:{port}", LORWICK_KEY="bench-key",
           NO_PROXY="127.0.0.1")
for name in ("HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy", "LORWICK_DEBUG"):
    env.pop(name, None)
log = os.path.join(work, "valgrind.log")
p = subprocess.Popen(["valgrind", "--tool=callgrind", "--log-file=" + log,
                      "--callgrind-out-file=" + os.path.join(work, "callgrind.out"), program],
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
# The total, then the instructions run inside each object file (callgrind's self cost summed
# by the file a function lives in): "total N" and "OBJECT N" lines.
print("total", refs.group(1).replace(",", ""))
out = subprocess.run(["callgrind_annotate", "--threshold=100", os.path.join(work, "callgrind.out")],
                     capture_output=True, text=True, check=True).stdout
by = {}
for line in out.splitlines():
    m = re.match(r"\s*([\d,]+) \(.*?\)\s+\S.*\[(.*)\]\s*$", line)
    if m:
        name = os.path.basename(m.group(2))
        by[name] = by.get(name, 0) + int(m.group(1).replace(",", ""))
for name, n in by.items():
    print(name, n)
EOF
}

# Instructions per call: the run with CALLS+1 calls less the run with one, divided by CALLS,
# in total and for the program itself, libcurl, libc and everything else.
per_call() {
  local program="$1"
  count "$program" 1 >"$work/base"
  count "$program" "$((calls + 1))" >"$work/more"
  python3 - "$work/base" "$work/more" "$calls" "$(basename "$program")" <<'EOF'
import sys
def read(path):
    return {k: int(v) for k, v in (line.split() for line in open(path) if line.strip())}
base, more, calls, own = read(sys.argv[1]), read(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
def per(name):
    return (more.get(name, 0) - base.get(name, 0)) // calls
def group(name):
    if name == own: return "own"
    if name.startswith("libcurl.so"): return "libcurl"
    if name.startswith("libc.so"): return "libc"
    return "other"
split = {"own": 0, "libcurl": 0, "libc": 0}
for name in set(base) | set(more):
    if name != "total" and group(name) in split:
        split[group(name)] += per(name)
total = per("total")
print(total, split["own"], split["libcurl"], split["libc"], total - sum(split.values()))
EOF
}

echo "commit: $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)"
echo "instructions per sequential get_note call (callgrind; start-up and exit taken out),"
echo "and where they run: the program's own code (with what it links in statically), libcurl,"
echo "libc, and everything else (the dynamic loader, libcrypto, ...). floor_headers is"
echo "floor_http sending the four request headers lorwick-mcp must send (bench/floor_headers.c),"
echo "floor_raw the same GET written and read by hand on a plain socket (bench/floor_raw.c):"
printf '  %-13s %8s %8s %8s %8s %8s %9s\n' "" total own libcurl libc other "/ floor"
declare -A per
for name in floor_http floor_headers floor_raw lorwick-mcp; do
  program="$out/$name"
  [[ "$name" == lorwick-mcp ]] && program="$mcp"
  read -r total own curl libc other < <(per_call "$program")
  per[$name]=$total
  ratio="$(awk -v a="$total" -v b="${per[floor_http]}" 'BEGIN { printf "%.2fx", a / b }')"
  printf '  %-13s %8d %8d %8d %8d %8d %9s\n' "$name" "$total" "$own" "$curl" "$libc" "$other" "$ratio"
done
