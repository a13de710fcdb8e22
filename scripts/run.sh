#!/usr/bin/env bash
# Sets up the machine, builds the release configuration and runs the program
# for real against a local sandbox knowledge base (lorwick-sandbox, a
# development and test double of the service, on a free 127.0.0.1 port):
#   1. lorwick-mcp -version;
#   2. the sandbox, loaded with demo notes in English and Chinese;
#   3. lorwick-mcp -selftest against it;
#   4. a scripted MCP session through lorwick-mcp (scripts/demo.py): search,
#      read, write, a provoked revision conflict, a human publish and the
#      translation loop, printed as it happens;
#   5. the sandbox is stopped (also when a step fails).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${LORWICK_SKIP_SETUP:-}" != "1" ]; then bash scripts/setup.sh; fi
cmake --preset release >/dev/null
cmake --build --preset release --target lorwick-mcp lorwick-sandbox
bin=build/release/src/main/lorwick-mcp
sandbox=build/release/src/sandbox/lorwick-sandbox

echo "== $bin -version"
"$bin" -version

work=$(mktemp -d)
sandbox_pid=
stop_sandbox() {
  if [ -n "$sandbox_pid" ]; then
    kill -TERM "$sandbox_pid" 2>/dev/null || true
    wait "$sandbox_pid" 2>/dev/null || true
    sandbox_pid=
  fi
}
trap 'stop_sandbox; rm -rf "$work"' EXIT

echo
echo "== sandbox knowledge base with demo notes"
db="$work/kb.sqlite"
key=$("$sandbox" --db "$db" seed 2>/dev/null)
"$sandbox" --db "$db" serve --port 0 >"$work/port" 2>"$work/sandbox.log" &
sandbox_pid=$!
# The sandbox prints its port as soon as it accepts connections.
for _ in $(seq 200); do
  if [ -s "$work/port" ] || ! kill -0 "$sandbox_pid" 2>/dev/null; then break; fi
  sleep 0.05
done
port=$(head -n 1 "$work/port")
if [ -z "$port" ]; then
  echo "the sandbox did not start:" >&2
  cat "$work/sandbox.log" >&2
  exit 1
fi
base="http://127.0.0.1:$port"
echo "the sandbox serves; lorwick-mcp reaches it with LORWICK_BASE=$base"

echo
echo "== LORWICK_BASE=$base LORWICK_KEY=(demo key) $bin -selftest"
LORWICK_BASE="$base" LORWICK_KEY="$key" "$bin" -selftest

echo
echo "== scripted MCP session through lorwick-mcp (scripts/demo.py)"
python3 scripts/demo.py --mcp "$bin" --sandbox "$sandbox" --db "$db" --base "$base" --key "$key"

echo
echo "== stopping the sandbox"
stop_sandbox
cat "$work/sandbox.log"
