#!/usr/bin/env python3
"""Runs the statically linked lorwick-mcp as a user would, inside a chroot.

Two roots:

  empty     a root that holds nothing but the program, /etc/hosts,
            /etc/resolv.conf and a CA bundle at Fedora's path
            (/etc/pki/tls/certs/ca-bundle.crt): no C library, no NSS module,
            no OpenSSL configuration, no certificate folder.
  bullseye  Debian 11 (glibc 2.31) as debootstrap makes it (minbase and
            ca-certificates; scripts/roots.sh keeps it in a cache), with the
            test CA added to the root's own store by update-ca-certificates.

In each, the program answers -version, passes -selftest against the local
sandbox knowledge base (lorwick-sandbox, run outside the chroot; the chroot
shares the network) by the name "localhost", by IPv4 and IPv6 literals, and
holds an MCP session over HTTPS with a name that only the root's /etc/hosts
knows (kb.test = 127.0.0.2), through a TLS front whose certificate the
root's trust store vouches for. The empty root also checks the failures:
without a bundle, HTTPS fails with the text that says what to set (plain
HTTP still works); a bundle of another CA is refused; SSL_CERT_FILE is
honoured.

Needs root (for chroot), the openssl tool, and for bullseye debootstrap.
A missing prerequisite fails the run with the reason; nothing is skipped.
Every wait is bounded. Talks only to 127.0.0.1 and 127.0.0.2.

usage: rootfs_session.py empty|bullseye --program BIN --sandbox BIN --source DIR
"""

import argparse
import json
import os
import queue
import re
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

TIMEOUT = 30  # seconds for any single answer or command
HOSTS = "127.0.0.1 localhost\n127.0.0.2 kb.test\n"
NO_ROOTS = "no trusted certificates found: set SSL_CERT_FILE or SSL_CERT_DIR"


class Failure(Exception):
    pass


def log(text):
    print(text, flush=True)


def run(argv, env=None, timeout=TIMEOUT, check=True):
    done = subprocess.run(argv, env=env if env is not None else {}, capture_output=True,
                          text=True, timeout=timeout)
    if check and done.returncode != 0:
        raise Failure(f"{' '.join(argv)} exited {done.returncode}:\n{done.stdout}{done.stderr}")
    return done


# ---- certificates ------------------------------------------------------------

CA_CONFIG = """[req]
distinguished_name = dn
prompt = no
x509_extensions = ca_ext
[dn]
CN = {name}
[ca_ext]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
"""
LEAF_EXT = """basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:kb.test,DNS:localhost,IP:127.0.0.1,IP:127.0.0.2
authorityKeyIdentifier = keyid
"""


def make_ca(openssl, folder, name):
    """A CA certificate and key; returns (cert, key)."""
    cfg = os.path.join(folder, name + ".cnf")
    with open(cfg, "w") as f:
        f.write(CA_CONFIG.format(name=name))
    cert, key = os.path.join(folder, name + ".pem"), os.path.join(folder, name + ".key")
    run([openssl, "req", "-x509", "-config", cfg, "-newkey", "ec", "-pkeyopt",
         "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-keyout", key, "-out", cert])
    return cert, key


def make_leaf(openssl, folder, ca_cert, ca_key):
    """A server certificate for kb.test and the loopback addresses, signed by the CA."""
    key, csr, cert = (os.path.join(folder, "leaf" + s) for s in (".key", ".csr", ".pem"))
    ext = os.path.join(folder, "leaf.ext")
    with open(ext, "w") as f:
        f.write(LEAF_EXT)
    cfg = os.path.join(folder, "leaf.cnf")
    with open(cfg, "w") as f:
        f.write("[req]\ndistinguished_name = dn\nprompt = no\n[dn]\nCN = kb.test\n")
    run([openssl, "req", "-new", "-config", cfg, "-newkey", "ec", "-pkeyopt",
         "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", csr])
    run([openssl, "x509", "-req", "-in", csr, "-CA", ca_cert, "-CAkey", ca_key, "-set_serial",
         "2", "-days", "2", "-extfile", ext, "-out", cert])
    return cert, key


# ---- the sandbox and a TLS front for it ------------------------------------------

class Sandbox:
    """lorwick-sandbox serving demo data on a free 127.0.0.1 port."""

    def __init__(self, binary, folder):
        db = os.path.join(folder, "kb.sqlite")
        self.key = run([binary, "--db", db, "seed"]).stdout.splitlines()[0].strip()
        self.err = open(os.path.join(folder, "sandbox.log"), "w+")
        self.proc = subprocess.Popen([binary, "--db", db, "serve", "--port", "0"], env={},
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=self.err, text=True)
        lines = queue.Queue()
        threading.Thread(target=lambda: lines.put(self.proc.stdout.readline()), daemon=True).start()
        try:
            self.port = int(lines.get(timeout=TIMEOUT).strip())
        except (queue.Empty, ValueError):
            self.stop()
            raise Failure("the sandbox did not start")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=TIMEOUT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=TIMEOUT)
        self.proc.stdout.close()
        self.err.close()


class TlsFront:
    """HTTPS on 127.0.0.2 (kb.test), passed on as plain HTTP to 127.0.0.1:port."""

    def __init__(self, cert, key, backend_port):
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.load_cert_chain(cert, key)
        self.ctx.set_alpn_protocols(["http/1.1"])
        self.backend_port = backend_port
        self.listener = socket.create_server(("127.0.0.2", 0))
        self.listener.settimeout(0.2)
        self.port = self.listener.getsockname()[1]
        self.stopping = threading.Event()
        self.handshakes = 0
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while not self.stopping.is_set():
            try:
                conn, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        conn.settimeout(TIMEOUT)
        try:
            tls = self.ctx.wrap_socket(conn, server_side=True)
        except (ssl.SSLError, OSError):
            conn.close()  # the client refused the certificate, or went away
            return
        self.handshakes += 1
        try:
            backend = socket.create_connection(("127.0.0.1", self.backend_port), timeout=TIMEOUT)
        except OSError:
            tls.close()
            return
        done = threading.Event()

        def pump(src, dst):
            try:
                while not done.is_set():
                    data = src.recv(65536)
                    if not data:
                        break
                    dst.sendall(data)
            except OSError:
                pass
            done.set()
            for s in (src, dst):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

        other = threading.Thread(target=pump, args=(backend, tls), daemon=True)
        other.start()
        pump(tls, backend)
        other.join(TIMEOUT)
        tls.close()
        backend.close()

    def stop(self):
        self.stopping.set()
        self.listener.close()
        self.thread.join(TIMEOUT)


# ---- the program in the chroot -------------------------------------------------

class Root:
    def __init__(self, chroot, folder, program_path):
        self.chroot, self.folder, self.program = chroot, folder, program_path

    def argv(self, args):
        return [self.chroot, self.folder, self.program] + args

    def env(self, base, key, extra=None):
        # Nothing of the test machine's environment: no SSL_CERT_FILE, no
        # proxy, no locale.
        env = {"LORWICK_BASE": base, "LORWICK_TIMEOUT": "20"}
        if key:
            env["LORWICK_KEY"] = key
        env.update(extra or {})
        return env

    def selftest(self, base, key, extra=None):
        done = run(self.argv(["-selftest"]), env=self.env(base, key, extra), check=False)
        return done.returncode, done.stderr


class McpSession:
    """One lorwick-mcp child process and the JSON-RPC exchange with it."""

    def __init__(self, argv, env):
        self.proc = subprocess.Popen(argv, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, encoding="utf-8",
                                     bufsize=1)
        self.lines = queue.Queue()
        self.errors = []
        self.next_id = 1
        threading.Thread(target=self._pump, args=(self.proc.stdout, self.lines.put),
                         daemon=True).start()
        threading.Thread(target=self._pump, args=(self.proc.stderr, self.errors.append),
                         daemon=True).start()

    @staticmethod
    def _pump(stream, sink):
        for line in stream:
            sink(line.rstrip("\n"))
        sink(None)

    def send(self, message):
        self.proc.stdin.write(json.dumps(message) + "\n")
        self.proc.stdin.flush()

    def request(self, method, params):
        rid = self.next_id
        self.next_id += 1
        self.send({"jsonrpc": "2.0", "id": rid, "method": method, "params": params})
        deadline = time.monotonic() + TIMEOUT
        while True:
            try:
                line = self.lines.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                raise Failure(f"no answer to {method} within {TIMEOUT} s")
            if line is None:
                raise Failure(f"lorwick-mcp ended before answering {method}: {self.errors}")
            answer = json.loads(line)
            if answer.get("id") == rid:
                if "error" in answer:
                    raise Failure(f"{method} failed: {answer['error']}")
                return answer["result"]

    def call(self, tool, arguments):
        result = self.request("tools/call", {"name": tool, "arguments": arguments})
        text = "".join(c.get("text", "") for c in result.get("content", []))
        if result.get("isError"):
            raise Failure(f"{tool} returned an error result:\n{text}")
        return text

    def close(self):
        self.proc.stdin.close()
        try:
            status = self.proc.wait(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=TIMEOUT)
            raise Failure("lorwick-mcp did not end after its input closed")
        return status


def expect(condition, what, detail=""):
    if not condition:
        raise Failure(what + (":\n" + detail if detail else ""))
    log("ok   " + what)


def session(root, base, key, version):
    """An agent's short session: handshake, tool list, search, read, write."""
    s = McpSession(root.argv([]), root.env(base, key))
    try:
        init = s.request("initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                                        "clientInfo": {"name": "rootfs-test", "version": "1"}})
        s.send({"jsonrpc": "2.0", "method": "notifications/initialized"})
        expect(init.get("serverInfo", {}).get("version") == version,
               f"handshake over {base}", json.dumps(init))
        tools = [t["name"] for t in s.request("tools/list", {})["tools"]]
        expect(len(tools) == 9 and "search_notes" in tools, "nine tools listed", str(tools))
        digest = s.call("search_notes", {"query": "timing", "budget": 1500})
        found = re.search(r"- id (\d+) ", digest)
        expect(found is not None, "search_notes finds the demo notes", digest)
        note = s.call("get_note", {"note": found.group(1)})
        expect("timing" in note.lower(), "get_note reads the note", note[:400])
        created = s.call("create_draft", {"title": "Written from a chroot",
                                          "markdown": "Static programs start anywhere.",
                                          "agent_name": "rootfs-test"})
        expect(re.search(r"Created draft \d+", created) is not None, "create_draft writes", created)
    finally:
        status = s.close()
    errors = [e for e in s.errors if e]
    expect(status == 0 and not errors, "the session ends cleanly",
           f"status {status}, standard error: {errors}")


def check_program(root, sandbox, front, host_version):
    """-version, -selftest over each kind of address, and a session over HTTPS."""
    done = run(root.argv(["-version"]))
    expect(done.stdout == host_version, "-version prints the build's version line",
           repr(done.stdout))
    plain = {
        "the name localhost": f"http://localhost:{sandbox.port}",
        "an IPv4 literal": f"http://127.0.0.1:{sandbox.port}",
        # An IPv6 literal whose address is 127.0.0.1, reached over an IPv6
        # socket.
        "an IPv6 literal": f"http://[::ffff:127.0.0.1]:{sandbox.port}",
    }
    for what, base in plain.items():
        status, report = root.selftest(base, sandbox.key)
        expect(status == 0 and "all good" in report, f"-selftest over HTTP by {what}", report)
    https = f"https://kb.test:{front.port}"
    status, report = root.selftest(https, sandbox.key)
    expect(status == 0 and "all good" in report,
           "-selftest over HTTPS by a name from /etc/hosts", report)
    session(root, https, sandbox.key, host_version.split()[-1])


# ---- the two roots -------------------------------------------------------------

def empty_root(opts, tools, work, sandbox, front, ca_cert, other_ca, host_version):
    folder = os.path.join(work, "root")
    for d in ("etc/pki/tls/certs", "custom"):
        os.makedirs(os.path.join(folder, d))
    shutil.copy2(opts.program, os.path.join(folder, "lorwick-mcp"))
    with open(os.path.join(folder, "etc/hosts"), "w") as f:
        f.write(HOSTS)
    with open(os.path.join(folder, "etc/resolv.conf"), "w") as f:
        f.write("nameserver 127.0.0.1\n")
    bundle = os.path.join(folder, "etc/pki/tls/certs/ca-bundle.crt")
    shutil.copy(ca_cert, bundle)
    log("the root holds: " + ", ".join(sorted(
        os.path.relpath(os.path.join(d, f), folder)
        for d, _, files in os.walk(folder) for f in files)))
    root = Root(tools["chroot"], folder, "/lorwick-mcp")

    check_program(root, sandbox, front, host_version)

    https = f"https://kb.test:{front.port}"
    shutil.copy(other_ca, bundle)
    status, report = root.selftest(https, sandbox.key)
    expect(status == 1 and "certificate" in report,
           "a server that the bundle's CA did not sign is refused", report)

    os.remove(bundle)
    status, report = root.selftest(https, sandbox.key)
    want = f'FAIL ping: cannot reach {https}: Get "{https}/api/v1/ping": {NO_ROOTS}\n'
    expect(status == 1 and report.endswith(want),
           "without a bundle, HTTPS fails with the text that says what to set", report)
    status, report = root.selftest(f"http://localhost:{sandbox.port}", sandbox.key)
    expect(status == 0, "without a bundle, plain HTTP still works", report)

    shutil.copy(ca_cert, os.path.join(folder, "custom/roots.pem"))
    status, report = root.selftest(https, sandbox.key, {"SSL_CERT_FILE": "/custom/roots.pem"})
    expect(status == 0 and "all good" in report, "SSL_CERT_FILE names the bundle", report)


def bullseye_root(opts, tools, work, sandbox, front, ca_cert, other_ca, host_version):
    made = run(["bash", os.path.join(opts.source, "scripts/roots.sh"), "bullseye"],
               env=dict(PATH=os.environ.get("PATH", "/usr/sbin:/usr/bin:/sbin:/bin")),
               timeout=1500)
    tarball = made.stdout.strip().splitlines()[-1]
    folder = os.path.join(work, "root")
    os.makedirs(folder)
    run([tools["tar"], "-C", folder, "-xf", tarball], timeout=300)
    libc = run([tools["chroot"], folder, "/usr/bin/ldd", "--version"]).stdout.splitlines()[0]
    expect(libc.endswith(" 2.31"), "the root is Debian 11 with glibc 2.31", libc)

    shutil.copy2(opts.program, os.path.join(folder, "usr/local/bin/lorwick-mcp"))
    # debootstrap writes no hosts file, and copies the build machine's
    # resolv.conf: names stay on loopback here.
    with open(os.path.join(folder, "etc/hosts"), "w") as f:
        f.write(HOSTS)
    with open(os.path.join(folder, "etc/resolv.conf"), "w") as f:
        f.write("nameserver 127.0.0.1\n")
    shutil.copy(ca_cert, os.path.join(folder, "usr/local/share/ca-certificates/lorwick-test.crt"))
    added = run([tools["chroot"], folder, "/usr/sbin/update-ca-certificates"],
                env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin"})
    expect("1 added" in added.stdout, "the test CA joins the root's own store", added.stdout)
    root = Root(tools["chroot"], folder, "/usr/local/bin/lorwick-mcp")

    check_program(root, sandbox, front, host_version)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("root", choices=["empty", "bullseye"])
    parser.add_argument("--program", required=True)
    parser.add_argument("--sandbox", required=True)
    parser.add_argument("--source", required=True, help="the source tree (for scripts/)")
    opts = parser.parse_args()

    if os.geteuid() != 0:
        log("FAIL: these tests run the program in a chroot, which needs root")
        return 1
    tools = {name: shutil.which(name, path="/usr/sbin:/usr/bin:/sbin:/bin")
             for name in ("chroot", "openssl", "tar")}
    missing = [name for name, path in tools.items() if path is None]
    if missing:
        log(f"FAIL: missing {', '.join(missing)} (run scripts/setup.sh)")
        return 1
    for path in (opts.program, opts.sandbox):
        if not os.access(path, os.X_OK):
            log(f"FAIL: {path} is not built")
            return 1

    work = tempfile.mkdtemp(prefix=f"lorwick-{opts.root}-root-")
    sandbox = front = None
    try:
        certs = os.path.join(work, "certs")
        os.makedirs(certs)
        ca_cert, ca_key = make_ca(tools["openssl"], certs, "lorwick test root")
        other_ca, _ = make_ca(tools["openssl"], certs, "some other root")
        leaf_cert, leaf_key = make_leaf(tools["openssl"], certs, ca_cert, ca_key)
        sandbox = Sandbox(opts.sandbox, work)
        front = TlsFront(leaf_cert, leaf_key, sandbox.port)
        host_version = run([opts.program, "-version"]).stdout
        step = empty_root if opts.root == "empty" else bullseye_root
        step(opts, tools, work, sandbox, front, ca_cert, other_ca, host_version)
        expect(front.handshakes > 0, "the HTTPS calls went through the TLS front")
    except (Failure, OSError, subprocess.SubprocessError, json.JSONDecodeError) as e:
        log(f"FAIL: {e}")
        return 1
    finally:
        if front:
            front.stop()
        if sandbox:
            sandbox.stop()
        shutil.rmtree(work, ignore_errors=True)
    log("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
