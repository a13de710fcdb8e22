#!/usr/bin/env python3
"""Kept-open connections against real servers and a faulty network.

The built lorwick-mcp serves get_note (and, with --writes, create_draft) through
nginx from Debian (TLS with a CA made here, HTTP/2 or HTTP/1.1, gzip) in front
of the sandbox. Both sides live in network namespaces of this run's own,
joined by a veth pair, so nothing leaves the machine and nothing of another
run is touched:

  goaway     nginx ends every connection after `keepalive_requests` requests;
             calls go out in bursts
  partition  warm-up calls fill the pool; the client's link is cut with
             nftables, nginx reloads (closing every connection), the link
             heals: the next calls run one after the other
  idle       nginx closes a connection after one idle second; a delaying
             proxy of this script's own adds a one-way delay, and calls come
             0.5 to 1.1 s apart, so that requests cross the server's close

Every call must get exactly one answer. The run prints how many calls failed
and with which texts; with --expect-failures N it fails when more than N
get_note calls failed. The write counter: each create_draft has a title of
its own, and afterwards the sandbox's database must hold each title at most
once, and exactly once for each call that succeeded.

Needs root (namespaces, nftables), nginx, nft, openssl and python3. Where
something is missing it says what and exits 77 (a skip for ctest).

usage: rig.py --mcp BIN --sandbox BIN SCENARIO [options]   (see --help)
       rig.py delay-proxy LISTEN_HOST LISTEN_PORT TO_HOST TO_PORT SECONDS
"""

import argparse
import collections
import json
import os
import random
import selectors
import shutil
import signal
import socket
import sqlite3
import struct
import subprocess
import sys
import tempfile
import threading
import time

SKIP = 77
SERVER_IP = "169.254.231.2"
CLIENT_IP = "169.254.231.1"


class Skip(Exception):
    pass


def log(*args):
    print(*args, file=sys.stderr, flush=True)


def run(cmd, timeout=30, **kw):
    return subprocess.run(cmd, check=True, timeout=timeout, capture_output=True, text=True, **kw)


def wait_port(prefix, host, port, deadline):
    """Waits (until `deadline`) for a TCP listener at host:port, seen from a namespace."""
    probe = f"import socket; socket.create_connection(({host!r}, {port}), 1).close()"
    while time.monotonic() < deadline:
        if subprocess.run(prefix + [sys.executable, "-c", probe], capture_output=True,
                          timeout=10).returncode == 0:
            return
        time.sleep(0.1)
    raise RuntimeError(f"nothing listens on {host}:{port}")


class Namespaces:
    """A client and a server namespace of this run, joined by a veth pair."""

    def __init__(self):
        tag = f"{os.getpid() % 100000}"
        self.client = f"nfc{tag}"
        self.server = f"nfs{tag}"
        self.made = []

    def __enter__(self):
        if os.geteuid() != 0:
            raise Skip("not root: network namespaces and nftables need root")
        for tool in ("ip", "nft", "nginx", "openssl"):
            if shutil.which(tool) is None:
                raise Skip(f"{tool} is not installed (scripts/setup.sh installs it)")
        for ns in (self.client, self.server):
            r = subprocess.run(["ip", "netns", "add", ns], capture_output=True, text=True)
            if r.returncode != 0:
                raise Skip(f"cannot make a network namespace: {r.stderr.strip()}")
            self.made.append(ns)
        ip = ["ip"]
        run(ip + ["link", "add", "nfv0", "netns", self.client, "type", "veth", "peer", "name",
                  "nfv1", "netns", self.server])
        for ns, dev, addr in ((self.client, "nfv0", CLIENT_IP), (self.server, "nfv1", SERVER_IP)):
            run(self.at(ns) + ["ip", "addr", "add", f"{addr}/30", "dev", dev])
            run(self.at(ns) + ["ip", "link", "set", dev, "up"])
            run(self.at(ns) + ["ip", "link", "set", "lo", "up"])
        return self

    def __exit__(self, *exc):
        for ns in self.made:
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)

    @staticmethod
    def at(ns):
        return ["ip", "netns", "exec", ns]

    def partition(self):
        """Drops every packet between the client and the server, both ways."""
        rules = ("table inet nfcut {\n"
                 " chain out { type filter hook output priority 0; policy accept;"
                 f" ip daddr {SERVER_IP} drop; }}\n"
                 " chain in { type filter hook input priority 0; policy accept;"
                 f" ip saddr {SERVER_IP} drop; }}\n"
                 "}\n")
        run(self.at(self.client) + ["nft", "-f", "-"], input=rules)

    def heal(self):
        run(self.at(self.client) + ["nft", "delete", "table", "inet", "nfcut"])


def make_certs(d):
    """A test CA and a certificate for the server's address and 127.0.0.1, signed by it."""
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run(["openssl", "req", "-x509", *ec, "-keyout", f"{d}/ca.key", "-out", f"{d}/ca.pem",
         "-days", "2", "-subj", "/CN=netfault test CA",
         "-addext", "basicConstraints=critical,CA:TRUE",
         "-addext", "keyUsage=critical,keyCertSign,cRLSign"])
    run(["openssl", "req", *ec, "-keyout", f"{d}/srv.key", "-out", f"{d}/srv.csr",
         "-subj", "/CN=kb.test"])
    with open(f"{d}/srv.ext", "w") as f:
        f.write(f"subjectAltName=DNS:kb.test,IP:{SERVER_IP},IP:127.0.0.1\n"
                "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    run(["openssl", "x509", "-req", "-in", f"{d}/srv.csr", "-CA", f"{d}/ca.pem",
         "-CAkey", f"{d}/ca.key", "-CAcreateserial", "-out", f"{d}/srv.pem", "-days", "2",
         "-extfile", f"{d}/srv.ext"])


class Child:
    """A process of the run's own, ended by its own id."""

    def __init__(self, cmd, **kw):
        self.proc = subprocess.Popen(cmd, **kw)

    def stop(self, sig=signal.SIGTERM, wait=10):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(wait)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(wait)


class Sandbox(Child):
    def __init__(self, binary, prefix, d, deadline):
        self.db = f"{d}/kb.sqlite"
        self.key = run(prefix + [binary, "--db", self.db, "seed"]).stdout.strip()
        super().__init__(prefix + [binary, "--db", self.db, "serve", "--port", "0"],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        sel = selectors.DefaultSelector()
        sel.register(self.proc.stdout, selectors.EVENT_READ)
        if not sel.select(max(0.1, deadline - time.monotonic())):
            raise RuntimeError("the sandbox did not start")
        self.port = int(self.proc.stdout.readline().strip())

    def titles(self, prefix):
        """How often each title that starts with `prefix` is stored."""
        con = sqlite3.connect(f"file:{self.db}?mode=ro", uri=True, timeout=10)
        try:
            rows = con.execute("SELECT title, COUNT(*) FROM notes WHERE title LIKE ? GROUP BY title",
                               (prefix + "%",)).fetchall()
        finally:
            con.close()
        return dict(rows)


class Nginx(Child):
    def __init__(self, prefix, d, listen, upstream, http2, keepalive_requests,
                 keepalive_timeout):
        os.makedirs(f"{d}/nginx/logs", exist_ok=True)
        conf = f"{d}/nginx/nginx.conf"
        with open(conf, "w") as f:
            f.write(f"""
user root;
daemon off;
worker_processes 2;
pid {d}/nginx/nginx.pid;
error_log {d}/nginx/logs/error.log warn;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  client_body_temp_path {d}/nginx/body;
  proxy_temp_path {d}/nginx/proxy;
  fastcgi_temp_path {d}/nginx/fastcgi;
  uwsgi_temp_path {d}/nginx/uwsgi;
  scgi_temp_path {d}/nginx/scgi;
  # A connection of its own to the sandbox for each request: only the
  # client's kept-open connections are under test.
  upstream sandbox {{ server 127.0.0.1:{upstream}; }}
  server {{
    listen {listen} ssl{' http2' if http2 else ''};
    ssl_certificate {d}/srv.pem;
    ssl_certificate_key {d}/srv.key;
    keepalive_requests {keepalive_requests};
    keepalive_timeout {keepalive_timeout};
    gzip on;
    gzip_min_length 0;
    gzip_types application/json text/markdown;
    location / {{
      proxy_pass http://sandbox;
      proxy_http_version 1.1;
      proxy_set_header Host $host;
    }}
  }}
}}
""")
        self.conf = conf
        super().__init__(prefix + ["nginx", "-c", conf, "-p", f"{d}/nginx"],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def reload(self):
        # The master's own id: a reload of this run's nginx only.
        self.proc.send_signal(signal.SIGHUP)


class Mcp(Child):
    """lorwick-mcp in the client namespace, one reader thread collecting answers by id."""

    def __init__(self, binary, prefix, base, key, ca, d):
        env = {k: v for k, v in os.environ.items() if not k.startswith("LORWICK_")
               and k.lower() not in ("https_proxy", "http_proxy", "all_proxy")}
        env.update(LORWICK_BASE=base, LORWICK_KEY=key, SSL_CERT_FILE=ca, LORWICK_TIMEOUT="20")
        self.err = open(f"{d}/mcp.stderr", "w")
        super().__init__(prefix + [binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=self.err, env=env, text=True, bufsize=1)
        self.answers = {}
        self.cv = threading.Condition()
        self.next_id = 1
        threading.Thread(target=self._read, daemon=True).start()
        self.ask([("initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                                  "clientInfo": {"name": "netfault", "version": "1"}})])
        self.proc.stdin.write('{"jsonrpc":"2.0","method":"notifications/initialized"}\n')

    def _read(self):
        for line in self.proc.stdout:
            msg = json.loads(line)
            with self.cv:
                self.answers.setdefault(msg.get("id"), []).append(msg)
                self.cv.notify_all()
        with self.cv:
            self.answers["eof"] = True
            self.cv.notify_all()

    def ask(self, calls, wait=60, reload=None):
        """Sends every (method, params) at once; returns their answers in order.

        `reload`, when given, runs once the calls are out, while they are in flight.
        """
        ids = []
        lines = []
        for method, params in calls:
            ids.append(self.next_id)
            lines.append(json.dumps({"jsonrpc": "2.0", "id": self.next_id, "method": method,
                                     "params": params}))
            self.next_id += 1
        self.proc.stdin.write("\n".join(lines) + "\n")
        self.proc.stdin.flush()
        if reload is not None:
            reload()
        end = time.monotonic() + wait
        with self.cv:
            while not all(i in self.answers for i in ids):
                left = end - time.monotonic()
                if left <= 0 or "eof" in self.answers:
                    missing = [i for i in ids if i not in self.answers]
                    raise RuntimeError(f"{len(missing)} calls got no answer")
                self.cv.wait(left)
            out = []
            for i in ids:
                if len(self.answers[i]) != 1:
                    raise RuntimeError(f"call {i} got {len(self.answers[i])} answers")
                out.append(self.answers[i][0])
        return out

    def stop(self, sig=signal.SIGTERM, wait=10):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(wait)
            except subprocess.TimeoutExpired:
                pass
        super().stop(sig, wait)
        self.err.close()


class Tally:
    """Outcomes of the calls, and the write counter's titles."""

    def __init__(self, run_tag):
        self.tag = run_tag
        self.reads = 0
        self.read_failures = collections.Counter()
        self.writes = 0
        self.write_failures = collections.Counter()
        self.written = []  # titles whose create_draft succeeded
        self.sent_titles = []
        self.n = 0

    def call(self, write):
        self.n += 1
        if write:
            title = f"{self.tag}-w{self.n}"
            self.sent_titles.append(title)
            return ("tools/call", {"name": "create_draft",
                                   "arguments": {"title": title, "markdown": "netfault write"}})
        return ("tools/call", {"name": "get_note", "arguments": {"note": "1"}})

    def record(self, call, answer):
        write = call[1]["name"] == "create_draft"
        result = answer.get("result", {})
        text = "".join(c.get("text", "") for c in result.get("content", []))
        failed = "error" in answer or result.get("isError", False)
        if write:
            self.writes += 1
            if failed:
                self.write_failures[text or json.dumps(answer)] += 1
            else:
                self.written.append(call[1]["arguments"]["title"])
        else:
            self.reads += 1
            if failed:
                self.read_failures[text or json.dumps(answer)] += 1

    def check_writes(self, stored):
        """Faults of the write counter: a title stored twice, or a success not stored."""
        faults = [f"{t} stored {n} times" for t, n in stored.items() if n > 1]
        faults += [f"{t} answered as written but not stored" for t in self.written
                   if stored.get(t, 0) != 1]
        faults += [f"{t} stored but never sent" for t in stored if t not in self.sent_titles]
        return faults

    def report(self, label, stored):
        fails = sum(self.read_failures.values())
        wfails = sum(self.write_failures.values())
        print(f"{label}: {fails} of {self.reads} get_note calls failed; "
              f"{wfails} of {self.writes} create_draft calls failed; "
              f"write counter: {len(self.sent_titles)} sent, {sum(stored.values())} stored, "
              f"{sum(1 for n in stored.values() if n > 1)} stored twice", flush=True)
        for text, n in self.read_failures.most_common(5):
            print(f"  get_note x{n}: {text}", flush=True)
        for text, n in self.write_failures.most_common(5):
            print(f"  create_draft x{n}: {text}", flush=True)
        return fails


def show_tail(what, path, lines=15):
    try:
        with open(path, errors="replace") as f:
            tail = f.readlines()[-lines:]
    except OSError:
        return
    print(f"  the end of {what}:", flush=True)
    for line in tail:
        print("    " + line.rstrip(), flush=True)


def calls_of(tally, count, every):
    return [tally.call(every > 0 and (i + 1) % every == 0) for i in range(count)]


def scenario(args, body):
    """Sets up namespaces, certificates, the sandbox and nginx, runs `body`, checks."""
    d = tempfile.mkdtemp(prefix="lorwick-netfault-")
    children = []
    try:
        with Namespaces() as ns:
            deadline = time.monotonic() + 60
            make_certs(d)
            srv = ns.at(ns.server)
            sb = Sandbox(args.sandbox, srv, d, deadline)
            children.append(sb)
            listen_port = 443
            front = f"{SERVER_IP}:{listen_port}"
            if args.scenario == "idle":
                # nginx behind the delaying proxy, which takes the server's address.
                front = f"127.0.0.1:8443"
            ngx = Nginx(srv, d, front, sb.port, args.proto == "h2", args.keepalive_requests,
                        args.keepalive_timeout)
            children.append(ngx)
            wait_port(srv, *front.split(":"), deadline)
            if args.scenario == "idle":
                proxy = Child(srv + [sys.executable, os.path.abspath(__file__), "delay-proxy",
                                     SERVER_IP, str(listen_port), "127.0.0.1", "8443",
                                     str(args.delay)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                children.append(proxy)
                wait_port(srv, SERVER_IP, listen_port, deadline)
            base = f"https://{SERVER_IP}:{listen_port}"
            mcp = Mcp(args.mcp, ns.at(ns.client), base, sb.key, f"{d}/ca.pem", d)
            children.append(mcp)
            tally = Tally(f"nf{os.getpid()}{int(time.time())}")
            body(args, ns, ngx, mcp, tally)
            mcp.stop()
            stored = sb.titles(tally.tag)
            label = (f"{args.scenario} {args.proto}" +
                     (f" keepalive_requests {args.keepalive_requests} bursts of {args.burst}"
                      if args.scenario == "goaway" else "") +
                     (f" reload every {args.reload_every} bursts" if args.reload_every else ""))
            fails = tally.report(label, stored)
            faults = tally.check_writes(stored)
            for fault in faults:
                print(f"  write counter: {fault}", flush=True)
            failed = bool(faults)
            if args.expect_failures is not None and fails > args.expect_failures:
                print(f"  more than {args.expect_failures} get_note calls failed", flush=True)
                failed = True
            if failed:
                show_tail("nginx's error log", f"{d}/nginx/logs/error.log")
                show_tail("lorwick-mcp's standard error", f"{d}/mcp.stderr")
            return 1 if failed else 0
    finally:
        for c in reversed(children):
            c.stop()
        if args.keep:
            log(f"kept {d}")
        else:
            shutil.rmtree(d, ignore_errors=True)


def goaway(args, ns, ngx, mcp, tally):
    sent = 0
    bursts = 0
    while sent < args.calls:
        batch = calls_of(tally, min(args.burst, args.calls - sent), args.writes)
        bursts += 1
        reload = args.reload_every > 0 and bursts % args.reload_every == 0
        for call, answer in zip(batch, mcp.ask(batch, reload=ngx.reload if reload else None)):
            tally.record(call, answer)
        sent += len(batch)


def partition(args, ns, ngx, mcp, tally):
    # Warm-up: the pool fills with connections (failures here do not count).
    warm = Tally(tally.tag + "warm")
    mcp.ask([warm.call(False) for _ in range(args.warmup)])
    ns.partition()
    ngx.reload()
    time.sleep(args.away)
    ns.heal()
    for _ in range(args.calls):
        call = tally.call(args.writes > 0 and (tally.n + 1) % args.writes == 0)
        tally.record(call, mcp.ask([call])[0])


def idle(args, ns, ngx, mcp, tally):
    rnd = random.Random(args.seed)
    mcp.ask([Tally(tally.tag + "warm").call(False)])  # the first connection, not counted
    for _ in range(args.calls):
        time.sleep(rnd.uniform(0.5, 1.1))
        call = tally.call(args.writes > 0 and (tally.n + 1) % args.writes == 0)
        tally.record(call, mcp.ask([call])[0])


def delay_proxy(listen_host, listen_port, to_host, to_port, delay):
    """Forwards each connection to to_host:to_port with `delay` seconds added each way.

    Bytes, an end of stream (FIN) and a reset (RST) each arrive `delay` after they
    left, in order, so a close of the server's reaches the client late, as on a
    slow link.
    """
    lsock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lsock.bind((listen_host, listen_port))
    lsock.listen(256)
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))

    def pump(src, dst):
        queue = collections.deque()
        cv = threading.Condition()

        def writer():
            while True:
                with cv:
                    while not queue:
                        cv.wait()
                    due, kind, data = queue.popleft()
                wait = due - time.monotonic()
                if wait > 0:
                    time.sleep(wait)
                try:
                    if kind == "data":
                        dst.sendall(data)
                    elif kind == "eof":
                        dst.shutdown(socket.SHUT_WR)
                        return
                    else:
                        dst.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                       struct.pack("ii", 1, 0))
                        dst.close()
                        return
                except OSError:
                    return

        threading.Thread(target=writer, daemon=True).start()
        while True:
            try:
                data = src.recv(65536)
                kind = "data" if data else "eof"
            except OSError:
                data, kind = b"", "rst"
            with cv:
                queue.append((time.monotonic() + delay, kind, data))
                cv.notify()
            if kind != "data":
                return

    while True:
        client, _ = lsock.accept()
        try:
            upstream = socket.create_connection((to_host, to_port), 5)
            upstream.settimeout(None)
        except OSError:
            client.close()
            continue
        threading.Thread(target=pump, args=(client, upstream), daemon=True).start()
        threading.Thread(target=pump, args=(upstream, client), daemon=True).start()


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "delay-proxy":
        h, p, th, tp, delay = sys.argv[2:7]
        delay_proxy(h, int(p), th, int(tp), float(delay))
        return 0
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--mcp", required=True)
    ap.add_argument("--sandbox", required=True)
    ap.add_argument("scenario", choices=["goaway", "partition", "idle"])
    ap.add_argument("--proto", choices=["h2", "h1"], default="h2")
    ap.add_argument("--calls", type=int, default=None,
                    help="get_note calls (goaway 2000, partition 30, idle 40)")
    ap.add_argument("--burst", type=int, default=200, help="goaway: calls sent at once")
    ap.add_argument("--reload-every", type=int, default=0,
                    help="goaway: nginx reloads while every Nth burst is in flight (0: never)")
    ap.add_argument("--keepalive-requests", type=int, default=None,
                    help="nginx's keepalive_requests (goaway 5, else 1000)")
    ap.add_argument("--keepalive-timeout", default=None, help="nginx's (idle 1s, else 75s)")
    ap.add_argument("--writes", type=int, default=10,
                    help="every Nth call is a create_draft (0: none)")
    ap.add_argument("--warmup", type=int, default=30, help="partition: warm-up calls at once")
    ap.add_argument("--away", type=float, default=4.0, help="partition: seconds cut off")
    ap.add_argument("--delay", type=float, default=0.2, help="idle: one-way delay in seconds")
    ap.add_argument("--seed", type=int, default=29, help="idle: seed of the pauses")
    ap.add_argument("--expect-failures", type=int, default=None,
                    help="fail when more get_note calls than this failed")
    ap.add_argument("--keep", action="store_true", help="keep the work folder")
    args = ap.parse_args()
    defaults = {"goaway": (2000, 5, "75s"), "partition": (30, 1000, "75s"),
                "idle": (40, 1000, "1s")}[args.scenario]
    if args.calls is None:
        args.calls = defaults[0]
    if args.keepalive_requests is None:
        args.keepalive_requests = defaults[1]
    if args.keepalive_timeout is None:
        args.keepalive_timeout = defaults[2]
    body = {"goaway": goaway, "partition": partition, "idle": idle}[args.scenario]
    # Ended from outside (a test runner's timeout): the servers and the
    # namespaces of the run still go.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    try:
        return scenario(args, body)
    except Skip as e:
        print(f"SKIPPED: {e}", flush=True)
        return SKIP


if __name__ == "__main__":
    sys.exit(main())
