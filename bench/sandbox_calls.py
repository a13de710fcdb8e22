#!/usr/bin/env python3
"""get_note calls through lorwick-mcp against a fresh local sandbox.

Prints the wall time of N calls made one after the other (each waits for the
previous answer), which is what an agent's loop of reads costs; with
--concurrent, of N calls sent at once (an agent that fans out), which shows
whether the sandbox serves many keep-alive connections without waits.
Standard library only; every wait is bounded.

usage: sandbox_calls.py --mcp BIN --sandbox BIN [--calls 50] [--concurrent]
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mcp", required=True)
    ap.add_argument("--sandbox", required=True)
    ap.add_argument("--calls", type=int, default=50)
    ap.add_argument("--concurrent", action="store_true",
                    help="send every call at once, then read the answers")
    args = ap.parse_args()

    with tempfile.TemporaryDirectory() as work:
        db = os.path.join(work, "kb.sqlite")
        key = subprocess.run([args.sandbox, "--db", db, "seed"], capture_output=True,
                             text=True, timeout=60, check=True).stdout.strip()
        sandbox = subprocess.Popen([args.sandbox, "--db", db, "serve", "--port", "0"],
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        try:
            port = sandbox.stdout.readline().strip()
            if not port:
                sys.exit("the sandbox did not start")
            env = dict(os.environ, LORWICK_BASE=f"http://127.0.0.1:{port}", LORWICK_KEY=key)
            mcp = subprocess.Popen([args.mcp], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL, env=env, text=True)

            def ask(msg_id, method, params):
                mcp.stdin.write(json.dumps({"jsonrpc": "2.0", "id": msg_id, "method": method,
                                            "params": params}) + "\n")
                mcp.stdin.flush()
                line = mcp.stdout.readline()
                if not line:
                    sys.exit(f"no answer to {method}")
                return json.loads(line)

            ask(0, "initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                                  "clientInfo": {"name": "bench", "version": "1"}})
            mcp.stdin.write('{"jsonrpc":"2.0","method":"notifications/initialized"}\n')
            # A warm-up call opens the connection, as an agent's first call would.
            first = ask(1, "tools/call", {"name": "get_note", "arguments": {"note": "1"}})
            if first.get("result", {}).get("isError"):
                sys.exit("get_note failed: " + json.dumps(first))
            start = time.perf_counter()
            if args.concurrent:
                for i in range(args.calls):
                    mcp.stdin.write(json.dumps({
                        "jsonrpc": "2.0", "id": 2 + i, "method": "tools/call",
                        "params": {"name": "get_note", "arguments": {"note": "1"}}}) + "\n")
                mcp.stdin.flush()
                for _ in range(args.calls):
                    answer = json.loads(mcp.stdout.readline() or "null")
                    if not answer or answer.get("result", {}).get("isError"):
                        sys.exit("get_note failed: " + json.dumps(answer))
            else:
                for i in range(args.calls):
                    ask(2 + i, "tools/call", {"name": "get_note", "arguments": {"note": "1"}})
            wall = time.perf_counter() - start
            mcp.stdin.close()
            mcp.wait(timeout=30)
            kind = "concurrent" if args.concurrent else "sequential"
            print(f"{args.calls} {kind} get_note calls: {wall * 1000:.1f} ms "
                  f"({wall * 1e6 / args.calls:.0f} us per call)")
        finally:
            sandbox.terminate()
            sandbox.wait(timeout=30)


if __name__ == "__main__":
    main()
