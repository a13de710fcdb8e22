#!/usr/bin/env python3
"""A client that writes before it reads: does lorwick-mcp keep reading?

Two cases, each with a fresh lorwick-mcp:

  pings:  the handshake and 5,000 pings written before any answer is read
          (far more answers than the output pipe holds); prints how long the
          writes took, then reads every answer and checks that each id came
          back exactly once.
  cancel: a get_note call held by a service that never answers; then 3,000
          pings and a cancellation of the call are written, nothing read;
          prints the time from the last byte of the cancellation written to
          the service seeing its connection closed (the exchange abandoned).

Standard library only; every wait is bounded.

usage: slow_reader.py --mcp BIN [--rounds N]
"""

import argparse
import json
import os
import socket
import statistics
import subprocess
import sys
import threading
import time

WAIT = 30.0


def line(msg):
    return (json.dumps(msg, separators=(",", ":")) + "\n").encode()


INIT = line({"jsonrpc": "2.0", "id": 1, "method": "initialize",
             "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                        "clientInfo": {"name": "bench", "version": "1"}}})
INITIALIZED = line({"jsonrpc": "2.0", "method": "notifications/initialized"})


def pings(first, last):
    return b"".join(line({"jsonrpc": "2.0", "id": i, "method": "ping"})
                    for i in range(first, last + 1))


def start(mcp, base):
    env = dict(os.environ, LORWICK_BASE=base, LORWICK_KEY="k")
    env.pop("LORWICK_DEBUG", None)
    return subprocess.Popen([mcp], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, env=env, bufsize=0)


def write_bounded(p, data):
    """Writes `data` to the program's input; the seconds it took, or None
    when the program stopped taking input for WAIT seconds."""
    done = threading.Event()
    t0 = time.monotonic()

    def run():
        try:
            p.stdin.write(data)
        except OSError:
            pass
        done.set()

    threading.Thread(target=run, daemon=True).start()
    if not done.wait(WAIT):
        return None
    return time.monotonic() - t0


def read_ids(p, count):
    ids = []
    for _ in range(count):
        raw = p.stdout.readline()
        if not raw:
            break
        ids.append(json.loads(raw).get("id"))
    return ids


def finish(p):
    p.stdin.close()
    try:
        p.wait(WAIT)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
        return None
    return p.returncode


def case_pings(mcp):
    p = start(mcp, "http://127.0.0.1:9")
    data = INIT + INITIALIZED + pings(2, 5001)
    took = write_bounded(p, data)
    if took is None:
        p.kill()
        return {"deadlock": True}
    ids = read_ids(p, 5001)
    status = finish(p)
    ok = sorted(ids) == list(range(1, 5002))
    return {"deadlock": False, "write_s": took, "bytes": len(data),
            "answered_once": ok, "status": status}


class HoldingService:
    """Accepts one HTTP request and never answers; notes when the client
    closes the connection."""

    def __init__(self):
        self.srv = socket.socket()
        self.srv.bind(("127.0.0.1", 0))
        self.srv.listen(8)
        self.url = "http://127.0.0.1:%d" % self.srv.getsockname()[1]
        self.got_request = threading.Event()
        self.closed_at = None
        self.closed = threading.Event()
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        conn, _ = self.srv.accept()
        conn.settimeout(WAIT * 2)
        buf = b""
        try:
            while b"\r\n\r\n" not in buf:
                chunk = conn.recv(65536)
                if not chunk:
                    return
                buf += chunk
            self.got_request.set()
            while conn.recv(65536):
                pass
            self.closed_at = time.monotonic()
            self.closed.set()
        except OSError:
            pass
        finally:
            conn.close()


def case_cancel(mcp):
    svc = HoldingService()
    p = start(mcp, svc.url)
    p.stdin.write(INIT + INITIALIZED)
    read_ids(p, 1)
    p.stdin.write(line({"jsonrpc": "2.0", "id": 42, "method": "tools/call",
                        "params": {"name": "get_note", "arguments": {"note": "42"}}}))
    if not svc.got_request.wait(WAIT):
        p.kill()
        return {"error": "the call never reached the service"}
    cancel = line({"jsonrpc": "2.0", "method": "notifications/cancelled",
                   "params": {"requestId": 42}})
    took = write_bounded(p, pings(100, 3099) + cancel)
    written_at = time.monotonic()
    if took is None:
        p.kill()
        return {"deadlock": True}
    abandoned = svc.closed.wait(WAIT)
    latency = (svc.closed_at - written_at) if abandoned else None
    ids = read_ids(p, 3001)
    status = finish(p)
    return {"deadlock": False, "latency_ms": None if latency is None else max(latency, 0) * 1000,
            "answered": len(ids), "status": status}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mcp", required=True)
    ap.add_argument("--rounds", type=int, default=5)
    args = ap.parse_args()

    writes = []
    for _ in range(args.rounds):
        r = case_pings(args.mcp)
        if r["deadlock"] or not r["answered_once"] or r["status"] != 0:
            print("pings: FAILED", r)
            return 1
        writes.append(r["write_s"] * 1000)
    print("pings: %d bytes (5,000 pings) written without reading in %.1f ms median "
          "(min %.1f, max %.1f) over %d rounds; every id answered once, exit 0"
          % (r["bytes"], statistics.median(writes), min(writes), max(writes), args.rounds))

    lat = []
    for _ in range(args.rounds):
        r = case_cancel(args.mcp)
        if r.get("deadlock") or r.get("latency_ms") is None or r["status"] != 0:
            print("cancel: FAILED", r)
            return 1
        lat.append(r["latency_ms"])
    print("cancel: exchange abandoned %.2f ms median (min %.2f, max %.2f) after the "
          "cancellation was written behind 3,000 unread answers, over %d rounds"
          % (statistics.median(lat), min(lat), max(lat), args.rounds))
    return 0


if __name__ == "__main__":
    sys.exit(main())
