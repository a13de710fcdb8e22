#!/usr/bin/env bash
# Sets up the machine, builds the release configuration and runs the program.
# Until the agent tools land this is a short scripted session: -version, then
# an MCP handshake and a tool listing over standard input and output.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${LORWICK_SKIP_SETUP:-}" != "1" ]; then bash scripts/setup.sh; fi
cmake --preset release >/dev/null
cmake --build --preset release
bin=build/release/src/main/lorwick-mcp

echo "== $bin -version"
"$bin" -version

echo "== scripted MCP session (initialize, ping, tools/list), one message per line"
session='{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"demo","version":"1"}}}
{"jsonrpc":"2.0","method":"notifications/initialized"}
{"jsonrpc":"2.0","id":2,"method":"ping"}
{"jsonrpc":"2.0","id":3,"method":"tools/list"}'
echo "$session" | sed 's/^/>> /'
# Closing standard input ends the session and abandons unanswered requests,
# so the input stays open until every answer is back.
fifo=$(mktemp -u); mkfifo "$fifo"
"$bin" <"$fifo" | { head -n 3; } | sed 's/^/<< /' &
reader=$!
exec 3>"$fifo"
echo "$session" >&3
wait "$reader"
exec 3>&-
rm -f "$fifo"
