// Helpers of the HTTP service's tests: the program serving HTTP on a free
// 127.0.0.1 port, haproxy or nginx in front of replicas, and MCP sessions
// over Streamable HTTP in each protocol revision. Every wait here is
// bounded, and every address is on loopback.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import path from 'node:path';

export { freePort, run, sandboxAndService, startHttpService, startSandbox, tempDir } from '../guide/helpers.mjs';

// Sanitizer builds start slowly; the bounds are generous.
export const START_MS = 30_000;
export const STEP_MS = 60_000;

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Resolves once GET `url` answers `status`, polling every 50 ms; rejects
// after `ms` or as soon as `exited` settles (the process died).
export async function waitFor(url, { status = 200, ms = START_MS, exited, what = url, ca } = {}) {
  const deadline = Date.now() + ms;
  let dead = false;
  exited?.then(() => (dead = true));
  let last = 'no answer';
  while (Date.now() < deadline) {
    if (dead) throw new Error(`${what} ended before ${url} answered ${status}`);
    try {
      const r = await post(url, undefined, {}, { ca, method: 'GET', timeoutMs: 2_000 });
      if (r.status === status) return;
      last = `status ${r.status}`;
    } catch (e) {
      last = e.message;
    }
    await sleep(50);
  }
  throw new Error(`${url} did not answer ${status} within ${ms} ms (last: ${last})`);
}

function runQuiet(file, args) {
  return new Promise((resolve) => {
    const child = spawn(file, args, { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    child.stdout.on('data', (d) => (out += d));
    child.stderr.on('data', (d) => (out += d));
    const timer = setTimeout(() => child.kill('SIGKILL'), 30_000);
    child.on('error', (e) => {
      clearTimeout(timer);
      resolve({ code: -1, out: e.message });
    });
    child.on('close', (code) => {
      clearTimeout(timer);
      resolve({ code, out });
    });
  });
}

// Keep-alive agents, one per trusted CA (none: plain HTTP), shared by all
// requests of a test file.
const agents = new Map();
function agentFor(url, ca) {
  const tls = url.startsWith('https:');
  const k = tls ? `tls:${ca ?? ''}` : 'plain';
  if (!agents.has(k)) {
    agents.set(k, tls ? new https.Agent({ keepAlive: true, ca, maxSockets: 64 }) : new http.Agent({ keepAlive: true, maxSockets: 64 }));
  }
  return agents.get(k);
}
export function closeAgents() {
  for (const a of agents.values()) a.destroy();
  agents.clear();
}

// One POST of `body` (an object, or a string sent as it is) to `url`, with
// `headers` on top of the usual ones (Host among them, when given). `ca`: the
// PEM certificate that an https URL is trusted by. Resolves with { status,
// headers, text, json } (headers lower-cased; json: the parsed body, or
// undefined).
export function post(url, body, headers = {}, { ca, method = 'POST', timeoutMs = STEP_MS } = {}) {
  const u = new URL(url);
  const data = body === undefined ? '' : typeof body === 'string' ? body : JSON.stringify(body);
  const lib = u.protocol === 'https:' ? https : http;
  return new Promise((resolve, reject) => {
    const req = lib.request(
      u,
      {
        method,
        agent: agentFor(url, ca),
        headers: {
          'Content-Type': 'application/json',
          Accept: 'application/json, text/event-stream',
          'Content-Length': Buffer.byteLength(data),
          ...headers,
        },
        timeout: timeoutMs,
      },
      (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => {
          const text = Buffer.concat(chunks).toString('utf8');
          let json;
          try {
            json = text ? JSON.parse(text) : undefined;
          } catch {
            json = undefined;
          }
          resolve({ status: res.statusCode, headers: res.headers, text, json });
        });
        res.on('error', reject);
      },
    );
    req.on('timeout', () => req.destroy(new Error(`${method} ${url}: no answer within ${timeoutMs} ms`)));
    req.on('error', reject);
    req.end(data);
  });
}

export const PER_REQUEST = '2026-07-28';
// The revisions with a handshake, newest first, and whether each takes a
// batch (a JSON array of messages in one POST).
export const HANDSHAKE_REVISIONS = [
  { revision: '2025-11-25', batches: false },
  { revision: '2025-06-18', batches: false },
  { revision: '2025-03-26', batches: true },
  { revision: '2024-11-05', batches: true },
];

// An MCP client of one revision over Streamable HTTP, with the caller's
// `key` (sent as a bearer token; none when empty). In a handshake revision,
// initialize() opens the session and every later POST carries its
// Mcp-Session-Id; in the per-request revision, every request carries the
// revision in its _meta and in its headers.
export class HttpClient {
  constructor(url, revision, key, { ca } = {}) {
    this.url = url;
    this.revision = revision;
    this.key = key;
    this.ca = ca;
    this.session = undefined;
    this.nextId = 1;
  }

  headers(message) {
    const h = {};
    if (this.key) h.Authorization = `Bearer ${this.key}`;
    if (this.revision === PER_REQUEST) {
      h['MCP-Protocol-Version'] = this.revision;
      if (!Array.isArray(message)) {
        h['Mcp-Method'] = message.method;
        if (message.method === 'tools/call') h['Mcp-Name'] = message.params.name;
      }
    } else {
      if (this.session) h['Mcp-Session-Id'] = this.session;
      // Revisions before 2025-06-18 did not send the version header.
      if (this.session && this.revision >= '2025-06-18') h['MCP-Protocol-Version'] = this.revision;
    }
    return h;
  }

  message(method, params = {}) {
    const m = { jsonrpc: '2.0', id: this.nextId++, method, params: { ...params } };
    if (this.revision === PER_REQUEST) {
      m.params._meta = {
        'io.modelcontextprotocol/protocolVersion': this.revision,
        'io.modelcontextprotocol/clientCapabilities': {},
        'io.modelcontextprotocol/clientInfo': { name: 'lorwick-http-test', version: '1' },
        ...(params._meta ?? {}),
      };
    }
    return m;
  }

  async send(message, extraHeaders = {}) {
    return post(this.url, message, { ...this.headers(message), ...extraHeaders }, { ca: this.ca });
  }

  // initialize and notifications/initialized; keeps the session id.
  async initialize() {
    const r = await this.send(
      this.message('initialize', {
        protocolVersion: this.revision,
        capabilities: {},
        clientInfo: { name: 'lorwick-http-test', version: '1' },
      }),
    );
    assert.equal(r.status, 200, `initialize (${this.revision}): ${r.status} ${r.text}`);
    assert.equal(r.json?.result?.protocolVersion, this.revision, r.text);
    this.session = r.headers['mcp-session-id'];
    const n = await this.send({ jsonrpc: '2.0', method: 'notifications/initialized' });
    assert.equal(n.status, 202, `notifications/initialized (${this.revision}): ${n.status} ${n.text}`);
    return r;
  }

  // A request; resolves with the POST's answer.
  request(method, params) {
    return this.send(this.message(method, params));
  }

  async callTool(name, args) {
    return this.request('tools/call', { name, arguments: args });
  }
}

// The text of a tool result's single text block, or a failure naming the
// answer.
export function toolText(answer) {
  const content = answer.json?.result?.content;
  assert.ok(Array.isArray(content) && content.length === 1 && content[0].type === 'text', `not a text result: ${answer.status} ${answer.text}`);
  return content[0].text;
}

// A self-signed certificate for 127.0.0.1 and localhost, made with openssl
// in `dir`: { cert, key, pem } are file paths (pem: both, as haproxy takes
// them), ca the certificate's text for a client to trust.
export async function makeCert(dir) {
  const cert = path.join(dir, 'proxy.crt');
  const key = path.join(dir, 'proxy.key');
  const r = await runQuiet('openssl', [
    'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-days', '2', '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1,DNS:localhost',
    '-keyout', key, '-out', cert,
  ]);
  assert.equal(r.code, 0, `openssl: ${r.out}`);
  const pem = path.join(dir, 'proxy.pem');
  const ca = readFileSync(cert, 'utf8');
  writeFileSync(pem, ca + readFileSync(key, 'utf8'));
  return { cert, key, pem, ca };
}

// The haproxy example of deploy/haproxy with what a test changes: the
// frontend on 127.0.0.1:`port` with `pem`, the example's replicas replaced by
// `replicas` (ports on 127.0.0.1), the public host name by 127.0.0.1, and a
// header that names the replica which served each answer. Fails when a line
// of the example that names an address outside this machine is left.
export function haproxyConfig(example, { port, pem, replicas }) {
  let servers = 0;
  const lines = [];
  for (const line of example.split('\n')) {
    if (/^\s*bind\s/.test(line)) {
      lines.push(`  bind 127.0.0.1:${port} ssl crt ${pem} alpn h2,http/1.1`);
    } else if (/^\s*server\s/.test(line)) {
      if (servers === 0) {
        replicas.forEach((p, i) => lines.push(`  server replica${i + 1} 127.0.0.1:${p}`));
        lines.push('  http-response set-header X-Lorwick-Replica %s');
      }
      servers++;
    } else {
      lines.push(line.replaceAll('mcp.example.com', '127.0.0.1'));
    }
  }
  const config = lines.join('\n');
  assert.ok(servers > 0, 'the example names no server');
  assert.doesNotMatch(config, /\b10\.\d+\.\d+\.\d+\b|example\.com/, 'an address of the example is left');
  return config;
}

// A knowledge base of notes that records which key asked for which note: on
// 127.0.0.1, every GET /api/v1/notes/ID answers a note titled "note ID" and
// notes { key, id } (key: the bearer token as it arrived, '' for none).
// Returns { base, requests, close() }.
export async function startKeyRecorder() {
  const requests = [];
  const server = http.createServer((req, res) => {
    const m = /^\/api\/v1\/notes\/(\d+)$/.exec(req.url);
    const auth = req.headers.authorization ?? '';
    requests.push({ key: auth.startsWith('Bearer ') ? auth.slice(7) : auth, id: m ? Number(m[1]) : null });
    req.resume();
    if (!m || req.method !== 'GET') {
      res.writeHead(404, { 'Content-Type': 'application/json' });
      res.end('{"error":{"code":"not_found","message":"no such route"}}');
      return;
    }
    const note = { id: Number(m[1]), title: `note ${m[1]}`, slug: 's', lang: 'en', status: 'draft', trust_level: 'ai', rev: 1, markdown: 'body' };
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify({ note }));
  });
  server.keepAliveTimeout = 60_000;
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  return {
    base: `http://127.0.0.1:${server.address().port}`,
    requests,
    close: () =>
      new Promise((resolve) => {
        server.closeAllConnections();
        server.close(resolve);
      }),
  };
}

// The nginx example of deploy/nginx (a server block) inside a whole nginx
// configuration of the test's own (its files in `dir`): the server on
// 127.0.0.1:`port` with `cert` and `key`, the example's replicas replaced by
// `replicas` (ports on 127.0.0.1), its host name by 127.0.0.1, and a header
// that names the replica which served each answer.
export function nginxConfig(example, { dir, port, cert, key, replicas }) {
  let servers = 0;
  const lines = [];
  for (const line of example.split('\n')) {
    if (/^\s*listen\s/.test(line)) {
      lines.push(`    listen 127.0.0.1:${port} ssl http2;`);
    } else if (/^\s*ssl_certificate\s/.test(line)) {
      lines.push(`    ssl_certificate ${cert};`);
    } else if (/^\s*ssl_certificate_key\s/.test(line)) {
      lines.push(`    ssl_certificate_key ${key};`);
    } else if (/^\s*server\s+\S+:\d+/.test(line)) {
      if (servers === 0) replicas.forEach((p) => lines.push(`    server 127.0.0.1:${p};`));
      servers++;
    } else if (/^\s*proxy_pass\s/.test(line)) {
      lines.push(line, '        add_header X-Lorwick-Replica $upstream_addr always;');
    } else {
      lines.push(line.replaceAll('mcp.example.com', '127.0.0.1'));
    }
  }
  const site = lines.join('\n');
  assert.ok(servers > 0, 'the example names no server');
  assert.doesNotMatch(site, /\b10\.\d+\.\d+\.\d+\b|example\.com/, 'an address of the example is left');
  return `daemon off;
worker_processes 1;
pid ${dir}/nginx.pid;
error_log ${dir}/nginx-error.log info;
events { worker_connections 1024; }
http {
  access_log ${dir}/nginx-access.log;
  client_body_temp_path ${dir}/nginx-body;
  proxy_temp_path ${dir}/nginx-proxy;
  fastcgi_temp_path ${dir}/nginx-fastcgi;
  uwsgi_temp_path ${dir}/nginx-uwsgi;
  scgi_temp_path ${dir}/nginx-scgi;
${site}
}
`;
}

// The proxies of deploy/ as the tests run them, each with what differs:
// Debian's program (LORWICK_HAPROXY, LORWICK_NGINX, or the name on PATH), its
// configuration check, its command line in the foreground, the signal that
// ends it, and the log it writes besides its output.
const PROXY_PROGRAMS = {
  haproxy: {
    bin: process.env.LORWICK_HAPROXY || 'haproxy',
    check: (file) => ['-c', '-f', file],
    run: (file) => ['-db', '-f', file],
    stop: 'SIGTERM',
    log: null,
  },
  nginx: {
    bin: process.env.LORWICK_NGINX || 'nginx',
    check: (file, dir) => ['-t', '-p', dir, '-c', file],
    run: (file, dir) => ['-p', dir, '-c', file],
    stop: 'SIGQUIT',
    log: 'nginx-error.log',
  },
};

// The proxy `kind` with `config` (written to `dir`), serving TLS on
// 127.0.0.1:`port` with a certificate that `ca` trusts; ready once GET /mcp
// goes through it to a replica, which answers 405. Returns { stop() }.
export async function startProxy(dir, kind, config, { ca, port }) {
  const p = PROXY_PROGRAMS[kind];
  const file = path.join(dir, `${kind}.conf`);
  writeFileSync(file, config);
  const check = await runQuiet(p.bin, p.check(file, dir));
  assert.equal(check.code, 0, `${kind} rejects the configuration:\n${check.out}\n${config}`);
  const child = spawn(p.bin, p.run(file, dir), { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  child.stdout.setEncoding('utf8').on('data', (d) => (out += d));
  child.stderr.setEncoding('utf8').on('data', (d) => (out += d));
  const exited = new Promise((resolve) => child.on('exit', resolve));
  try {
    await waitFor(`https://127.0.0.1:${port}/mcp`, { exited, what: kind, ca, status: 405 });
  } catch (e) {
    child.kill('SIGKILL');
    let log = '';
    try {
      if (p.log) log = readFileSync(path.join(dir, p.log), 'utf8');
    } catch {}
    throw new Error(`${e.message}\n${kind} (the end):\n${out.slice(-4000)}\n${log.slice(-4000)}`);
  }
  return {
    async stop() {
      child.kill(p.stop);
      const timer = setTimeout(() => child.kill('SIGKILL'), 10_000);
      await exited;
      clearTimeout(timer);
    },
  };
}

// A subscriptions/listen request of the per-request revision to `url`: reads
// its event stream until the acknowledgement arrives, then closes it (which
// ends the subscription). Resolves with { status, headers, ack } (ack: the
// acknowledgement's message); rejects when none arrives within `ms`.
export function listenOnce(url, { ca, key, ms = 10_000 } = {}) {
  const u = new URL(url);
  const lib = u.protocol === 'https:' ? https : http;
  const body = JSON.stringify({
    jsonrpc: '2.0',
    id: 'listen-1',
    method: 'subscriptions/listen',
    params: {
      notifications: { toolsListChanged: true },
      _meta: { 'io.modelcontextprotocol/protocolVersion': PER_REQUEST, 'io.modelcontextprotocol/clientCapabilities': {} },
    },
  });
  return new Promise((resolve, reject) => {
    const req = lib.request(u, {
      method: 'POST',
      ca,
      agent: false,
      headers: {
        'Content-Type': 'application/json',
        Accept: 'application/json, text/event-stream',
        'Content-Length': Buffer.byteLength(body),
        'MCP-Protocol-Version': PER_REQUEST,
        'Mcp-Method': 'subscriptions/listen',
        ...(key ? { Authorization: `Bearer ${key}` } : {}),
      },
    });
    const timer = setTimeout(() => {
      req.destroy();
      reject(new Error(`no acknowledgement of subscriptions/listen within ${ms} ms from ${url}`));
    }, ms);
    req.on('response', (res) => {
      let text = '';
      res.setEncoding('utf8').on('data', (d) => {
        text += d;
        for (const line of text.split('\n')) {
          if (!line.startsWith('data:')) continue;
          const msg = JSON.parse(line.slice(5));
          if (msg.method === 'notifications/subscriptions/acknowledged') {
            clearTimeout(timer);
            req.destroy();
            resolve({ status: res.statusCode, headers: res.headers, ack: msg });
            return;
          }
        }
      });
    });
    // After the acknowledgement, the stream's own closing is no failure: a
    // settled promise ignores it.
    req.on('error', (e) => {
      clearTimeout(timer);
      reject(e);
    });
    req.end(body);
  });
}
