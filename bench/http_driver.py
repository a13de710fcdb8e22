#!/usr/bin/env python3
"""Client side of bench/http_ratio.sh: each command drives one server and prints one line of
key=value figures. Every socket is on 127.0.0.1, every wait has a deadline, and whatever a
command starts it ends.

  calls-http  PID URL N [--session]   N sequential tools/call of get_note over one keep-alive
                                      connection; cpu_us: the server's CPU (utime + stime of PID)
                                      per call over the N calls. --session: open a 2025-11-25
                                      session first and send its id with every call.
  calls-stdio N COMMAND...            the same N calls to the program that COMMAND starts
                                      (e.g. taskset -c 1 lorwick-mcp, which execs it) over pipes,
                                      in a 2025-11-25 session (LORWICK_BASE from the environment).
  session URL                         prints the Mcp-Session-Id of a fresh 2025-11-25 session.
  idle PID HOST PORT N                opens N keep-alive connections, one GET /healthz on each
                                      (whatever its status), and holds them idle: the server's
                                      VmRSS before and with them (kB), and the statuses seen.
  dribble HOST PORT N M               N connections that send a request's header one byte per
                                      second, and meanwhile M GET /healthz, each on a fresh
                                      connection, one after another: their p50/p99/max in ms,
                                      beside M taken with no dribbling connection first.
"""
import json
import os
import resource
import select
import socket
import subprocess
import sys
import time

REVISION = "2025-11-25"
CALL = {"jsonrpc": "2.0", "id": 1, "method": "tools/call",
        "params": {"name": "get_note", "arguments": {"note": "42"}}}


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime, stime (fields 14 and 15)


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError(f"no VmRSS for {pid}")


class Http:
    """One keep-alive HTTP/1.1 connection, requests one at a time."""

    def __init__(self, host, port, timeout=30):
        self.s = socket.create_connection((host, port), timeout=timeout)
        self.s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.host = f"{host}:{port}"
        self.buf = b""

    def request(self, method, path, body=b"", headers=()):
        head = [f"{method} {path} HTTP/1.1", f"Host: {self.host}", f"Content-Length: {len(body)}"]
        if body:
            head += ["Content-Type: application/json", "Accept: application/json, text/event-stream"]
        head += list(headers)
        self.s.sendall(("\r\n".join(head) + "\r\n\r\n").encode() + body)
        while b"\r\n\r\n" not in self.buf:
            self._more()
        end = self.buf.index(b"\r\n\r\n")
        lines = self.buf[:end].decode("latin-1").split("\r\n")
        status = int(lines[0].split()[1])
        hdrs = {}
        for line in lines[1:]:
            k, _, v = line.partition(":")
            hdrs[k.strip().lower()] = v.strip()
        n = int(hdrs.get("content-length", "0"))
        while len(self.buf) < end + 4 + n:
            self._more()
        data = self.buf[end + 4:end + 4 + n]
        self.buf = self.buf[end + 4 + n:]
        return status, hdrs, data

    def _more(self):
        chunk = self.s.recv(65536)
        if not chunk:
            raise RuntimeError("the server closed the connection")
        self.buf += chunk

    def close(self):
        self.s.close()


def split_url(url):
    rest = url.split("://", 1)[1]
    hostport, _, path = rest.partition("/")
    host, _, port = hostport.rpartition(":")
    return host, int(port), "/" + path


def open_session(url):
    host, port, path = split_url(url)
    c = Http(host, port)
    init = {"jsonrpc": "2.0", "id": 0, "method": "initialize",
            "params": {"protocolVersion": REVISION, "capabilities": {},
                       "clientInfo": {"name": "bench", "version": "1"}}}
    status, hdrs, data = c.request("POST", path, json.dumps(init).encode())
    if status != 200 or "mcp-session-id" not in hdrs:
        raise RuntimeError(f"initialize: {status} {data[:200]!r}")
    sid = hdrs["mcp-session-id"]
    h = [f"Mcp-Session-Id: {sid}", f"MCP-Protocol-Version: {REVISION}"]
    status, _, data = c.request("POST", path, b'{"jsonrpc":"2.0","method":"notifications/initialized"}', h)
    if status != 202:
        raise RuntimeError(f"notifications/initialized: {status} {data[:200]!r}")
    c.close()
    return sid


def calls_http(pid, url, n, session):
    host, port, path = split_url(url)
    headers = []
    if session:
        headers = [f"Mcp-Session-Id: {open_session(url)}", f"MCP-Protocol-Version: {REVISION}"]
    c = Http(host, port)
    body = json.dumps(CALL).encode()
    for _ in range(50):  # warm the connection and the server's pool
        c.request("POST", path, body, headers)
    t0, w0 = cpu_ticks(pid), time.monotonic()
    for _ in range(n):
        status, _, data = c.request("POST", path, body, headers)
        if status != 200 or b'"isError"' in data:
            raise RuntimeError(f"call: {status} {data[:300]!r}")
    t1, w1 = cpu_ticks(pid), time.monotonic()
    c.close()
    tick = os.sysconf("SC_CLK_TCK")
    print(f"calls={n} cpu_us={(t1 - t0) / tick / n * 1e6:.1f} wall_us={(w1 - w0) / n * 1e6:.1f}")


def calls_stdio(n, command):
    env = {k: v for k, v in os.environ.items() if k != "LORWICK_HTTP"}
    p = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, env=env)
    try:
        def ask(msg):
            p.stdin.write((json.dumps(msg) + "\n").encode())
            p.stdin.flush()
            ready, _, _ = select.select([p.stdout], [], [], 30)
            if not ready:
                raise RuntimeError("no answer within 30 s")
            line = p.stdout.readline()
            if not line:
                raise RuntimeError("the program ended")
            return line
        ask({"jsonrpc": "2.0", "id": 0, "method": "initialize",
             "params": {"protocolVersion": REVISION, "capabilities": {},
                        "clientInfo": {"name": "bench", "version": "1"}}})
        p.stdin.write(b'{"jsonrpc":"2.0","method":"notifications/initialized"}\n')
        for _ in range(50):
            ask(CALL)
        t0, w0 = cpu_ticks(p.pid), time.monotonic()
        for _ in range(n):
            line = ask(CALL)
            if b'"isError"' in line or b'"result"' not in line:
                raise RuntimeError(f"call: {line[:300]!r}")
        t1, w1 = cpu_ticks(p.pid), time.monotonic()
        tick = os.sysconf("SC_CLK_TCK")
        print(f"calls={n} cpu_us={(t1 - t0) / tick / n * 1e6:.1f} wall_us={(w1 - w0) / n * 1e6:.1f}")
        # The end of input ends the session, and the program exits by itself (under a
        # profiler, which then writes its counts).
        p.stdin.close()
        p.wait(120)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait(10)


def idle(pid, host, port, n):
    before = rss_kb(pid)
    conns = []
    statuses = set()
    try:
        for _ in range(n):
            c = Http(host, port)
            statuses.add(c.request("GET", "/healthz")[0])
            conns.append(c)
        time.sleep(1)
        with_them = rss_kb(pid)
        # Still open and served: one more request on the first and the last.
        for c in (conns[0], conns[-1]):
            statuses.add(c.request("GET", "/healthz")[0])
        print(f"connections={n} rss_before_kb={before} rss_with_kb={with_them} "
              f"statuses={','.join(map(str, sorted(statuses)))}")
    finally:
        for c in conns:
            c.close()


def healthz_ms(host, port):
    """One GET /healthz on a connection of its own: milliseconds from connecting to the answer."""
    t = time.monotonic()
    c = Http(host, port, timeout=10)
    status, _, _ = c.request("GET", "/healthz")
    ms = (time.monotonic() - t) * 1000
    c.close()
    if status != 200:
        raise RuntimeError(f"/healthz: {status}")
    return ms


def pct(xs, p):
    return xs[min(len(xs) - 1, int(len(xs) * p))]


def dribble(host, port, n, m):
    quiet = sorted(healthz_ms(host, port) for _ in range(m))
    socks = []
    request = f"GET /healthz HTTP/1.1\r\nHost: {host}:{port}\r\nX-Slow: {'a' * 200}\r\n\r\n".encode()
    try:
        for _ in range(n):
            s = socket.create_connection((host, port), timeout=10)
            s.setblocking(False)
            socks.append([s, 0])
        busy = []
        deadline = time.monotonic() + 600
        next_drip = 0.0
        while len(busy) < m and time.monotonic() < deadline:
            now = time.monotonic()
            if now >= next_drip:
                for entry in socks:
                    s, sent = entry
                    if sent < len(request) - 4:
                        try:
                            s.send(request[sent:sent + 1])
                            entry[1] += 1
                        except OSError:
                            pass
                next_drip = now + 1.0
            busy.append(healthz_ms(host, port))
        busy.sort()
        # The slow clients still held (not yet cut off by the header timeout).
        alive = 0
        for s, _ in socks:
            try:
                s.recv(1)
            except BlockingIOError:
                alive += 1
            except OSError:
                pass
        print(f"dribbling={n} still_open={alive} requests={len(busy)} "
              f"quiet_p50_ms={pct(quiet, .5):.2f} quiet_p99_ms={pct(quiet, .99):.2f} "
              f"p50_ms={pct(busy, .5):.2f} p99_ms={pct(busy, .99):.2f} max_ms={busy[-1]:.2f}")
    finally:
        for s, _ in socks:
            s.close()


def main(argv):
    # A thousand sockets and more: as many descriptors as the system lets us have.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    cmd, args = argv[1], argv[2:]
    if cmd == "calls-http":
        calls_http(int(args[0]), args[1], int(args[2]), "--session" in args[3:])
    elif cmd == "calls-stdio":
        calls_stdio(int(args[0]), args[1:])
    elif cmd == "session":
        print(open_session(args[0]))
    elif cmd == "idle":
        idle(int(args[0]), args[1], int(args[2]), int(args[3]))
    elif cmd == "dribble":
        dribble(args[0], int(args[1]), int(args[2]), int(args[3]))
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
