#!/usr/bin/env bash
# Instructions per sequential get_note call, lorwick-mcp beside floor_http, counted by callgrind
# against canned_api. Unlike the timings of bench/ratio.sh, the counts hardly move with the
# load of the machine, so they show what a change to the code of a call is worth.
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
print(refs.group(1).replace(",", ""))
EOF
}

echo "commit: $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)"
echo "instructions per sequential get_note call (callgrind; start-up and exit taken out):"
declare -A per
for name in lorwick-mcp floor_http; do
  program="$mcp"
  [[ "$name" == floor_http ]] && program="$out/floor_http"
  base="$(count "$program" 1)"
  total="$(count "$program" "$((calls + 1))")"
  per[$name]=$(( (total - base) / calls ))
  printf '  %-12s %8d\n' "$name" "${per[$name]}"
done
awk -v a="${per[lorwick-mcp]}" -v b="${per[floor_http]}" \
  'BEGIN { printf "  ratio        %8.2fx\n", a / b }'
