#!/usr/bin/env python3
"""Peak memory of lorwick-mcp for one very large message, as a multiple of it.

Each case starts a fresh lorwick-mcp, shakes hands, reads its peak resident
memory (VmHWM) at idle, sends one large input, waits for the answer, and
reads the peak again. It prints the peak above idle and that figure divided
by the size of the input. The inputs:

  message: a 16 MiB message whose 8M one-byte array elements sit where no
           handler reads them (a ping's params, a member of its own, a tool
           argument that is not declared), and a 16 MiB batch of 8M of them;
  reply:   a get_note call whose 8 MiB reply holds 4M integers in a member
           that no record reads.

Standard library only; every wait is bounded.

usage: message_memory.py --mcp BIN
"""

import argparse
import http.server
import json
import os
import subprocess
import sys
import threading
import time

MIB = 1 << 20


def vm_hwm(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmHWM")


def numbers_array(size):
    """A JSON array of one-byte numbers, `size` bytes long."""
    count = (size - 1) // 2
    return "[" + ",".join("0" * count) + "]" if count else "[]"


class Session:
    def __init__(self, mcp, base):
        env = dict(os.environ, LORWICK_BASE=base, LORWICK_KEY="k")
        env.pop("LORWICK_DEBUG", None)
        self.p = subprocess.Popen([mcp], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, env=env)
        self.send({"jsonrpc": "2.0", "id": 0, "method": "initialize",
                   "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                              "clientInfo": {"name": "bench", "version": "1"}}})
        self.answer()
        self.send({"jsonrpc": "2.0", "method": "notifications/initialized"})

    def send(self, msg):
        self.send_text(json.dumps(msg, separators=(",", ":")))

    def send_text(self, text):
        self.p.stdin.write(text.encode() + b"\n")
        self.p.stdin.flush()

    def answer(self, timeout=120):
        result = []
        t = threading.Thread(target=lambda: result.append(self.p.stdout.readline()), daemon=True)
        t.start()
        t.join(timeout)
        if not result or not result[0]:
            sys.exit("no answer")
        return result[0]

    def close(self):
        self.p.stdin.close()
        self.p.wait(timeout=60)


def measure(label, mcp, base, text):
    s = Session(mcp, base)
    idle = vm_hwm(s.p.pid)
    s.send_text(text)
    s.answer()
    peak = vm_hwm(s.p.pid)
    s.close()
    return label, idle, peak, len(text)


def report(label, idle, peak, size):
    above = peak - idle
    print(f"{label:58s} input {size / MIB:5.1f} MiB  idle {idle / MIB:5.1f} MiB  "
          f"peak {peak / MIB:6.1f} MiB  above idle {above / MIB:6.1f} MiB = {above / size:4.2f}x")


class ReplyHandler(http.server.BaseHTTPRequestHandler):
    body = b""

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(self.body)))
        self.end_headers()
        self.wfile.write(self.body)

    def log_message(self, *args):
        pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mcp", required=True)
    args = ap.parse_args()

    # A base nothing listens on: these messages make no service call.
    base = "http://127.0.0.1:9"
    big = numbers_array(16 * MIB - 200)
    cases = [
        ("ping whose params hold 8M array elements",
         '{"jsonrpc":"2.0","id":1,"method":"ping","params":{"x":' + big + '}}'),
        ("ping with 8M array elements in a member of its own",
         '{"jsonrpc":"2.0","id":1,"method":"ping","x":' + big + '}'),
        ("get_note with 8M array elements in an undeclared argument",
         '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_note",'
         '"arguments":{"note":"1","x":' + big + '}}}'),
    ]
    for label, text in cases:
        report(*measure(label, args.mcp, base, text))

    # A batch whose 8M elements are no messages: the session ends at the first.
    s = Session(args.mcp, base)
    idle = vm_hwm(s.p.pid)
    batch = numbers_array(16 * MIB)
    s.send_text(batch)
    peak = idle
    deadline = time.time() + 120
    while s.p.poll() is None and time.time() < deadline:
        try:
            peak = max(peak, vm_hwm(s.p.pid))
        except (FileNotFoundError, ProcessLookupError, RuntimeError):
            break
        time.sleep(0.001)
    s.p.kill()
    s.p.wait(timeout=30)
    report("batch of 8M array elements (sampled every ms)", idle, peak, len(batch))

    # An 8 MiB reply with 4M integers in a member no record reads.
    junk = numbers_array(8 * MIB - 200)
    ReplyHandler.body = ('{"note":{"id":1,"title":"T","markdown":"m"},"junk":' + junk + '}').encode()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), ReplyHandler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        call = ('{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_note",'
                '"arguments":{"note":"1"}}}')
        label, idle, peak, _ = measure("get_note whose 8 MiB reply holds 4M unread integers",
                                       args.mcp, f"http://127.0.0.1:{server.server_port}", call)
        report(label, idle, peak, len(ReplyHandler.body))
    finally:
        server.shutdown()


if __name__ == "__main__":
    main()
