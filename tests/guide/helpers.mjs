// Helpers shared by the node tests of the wiring guide, of the release
// artifacts and of the HTTP service: a seeded lorwick-sandbox on a free
// 127.0.0.1 port, the program serving HTTP on one, commands run with a time
// limit, and a line-by-line MCP session over a child's standard streams.
// Every wait here is bounded.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before } from 'node:test';
import { fileURLToPath } from 'node:url';

// Runs `file` with `args`; resolves with { code, signal, stdout, stderr }.
// The child gets a process group of its own, and the whole group is killed
// when `timeoutMs` runs out (a client may start servers of its own), which
// rejects with what was printed so far.
export function run(file, args, { cwd, env, input = '', timeoutMs = 120_000 } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(file, args, { cwd, env, detached: true, stdio: ['pipe', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.setEncoding('utf8').on('data', (d) => (stdout += d));
    child.stderr.setEncoding('utf8').on('data', (d) => (stderr += d));
    const timer = setTimeout(() => {
      try {
        process.kill(-child.pid, 'SIGKILL');
      } catch {}
      reject(new Error(`${file} ${args.join(' ')}: no end after ${timeoutMs} ms\nstdout:\n${stdout}\nstderr:\n${stderr}`));
    }, timeoutMs);
    child.on('error', (e) => {
      clearTimeout(timer);
      reject(e);
    });
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, stdout, stderr });
    });
    child.stdin.on('error', () => {});
    child.stdin.end(input);
  });
}

export function tempDir(prefix) {
  const dir = mkdtempSync(path.join(os.tmpdir(), prefix));
  return { dir, remove: () => rmSync(dir, { recursive: true, force: true }) };
}

// A seeded sandbox serving on a free loopback port: { base, key, stop() }.
// `base` is what LORWICK_BASE takes; the sandbox names it on standard error.
export async function startSandbox(sandboxBin, dir) {
  const db = path.join(dir, 'kb.sqlite');
  const seeded = await run(sandboxBin, ['--db', db, 'seed'], { timeoutMs: 30_000 });
  assert.equal(seeded.code, 0, `lorwick-sandbox seed failed:\n${seeded.stderr}`);
  const key = seeded.stdout.trim();
  assert.ok(key.length > 12, `lorwick-sandbox seed printed no key: ${JSON.stringify(seeded.stdout)}`);

  const child = spawn(sandboxBin, ['--db', db, 'serve', '--port', '0'], { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  child.stderr.setEncoding('utf8').on('data', (d) => (err += d));
  const exited = new Promise((resolve) => child.on('exit', resolve));
  const port = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`the sandbox printed no port within 20 s:\n${err}`)), 20_000);
    child.stdout.setEncoding('utf8').on('data', (d) => {
      out += d;
      const nl = out.indexOf('\n');
      if (nl >= 0) {
        clearTimeout(timer);
        resolve(Number(out.slice(0, nl)));
      }
    });
    child.on('exit', () => {
      clearTimeout(timer);
      reject(new Error(`the sandbox ended before it served:\n${err}`));
    });
  });
  assert.ok(port > 0, `the sandbox's port line: ${JSON.stringify(out)}`);
  return {
    base: `http://127.0.0.1:${port}`,
    key,
    stderr: () => err,
    async stop() {
      child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), 10_000);
      await exited;
      clearTimeout(timer);
    },
  };
}

// A line-delimited JSON-RPC session with a started MCP server. request()
// resolves with the response to its id, or rejects after `timeoutMs`.
export function mcpSession(child, timeoutMs = 30_000) {
  let buffer = '';
  let nextId = 1;
  const waiting = new Map();
  let stderr = '';
  child.stderr?.setEncoding('utf8').on('data', (d) => (stderr += d));
  child.stdout.setEncoding('utf8').on('data', (d) => {
    buffer += d;
    for (let nl = buffer.indexOf('\n'); nl >= 0; nl = buffer.indexOf('\n')) {
      const line = buffer.slice(0, nl);
      buffer = buffer.slice(nl + 1);
      if (!line.trim()) continue;
      const msg = JSON.parse(line);
      if (msg.id !== undefined && waiting.has(msg.id)) {
        waiting.get(msg.id)(msg);
        waiting.delete(msg.id);
      }
    }
  });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  return {
    stderr: () => stderr,
    request(method, params) {
      const id = nextId++;
      const answer = new Promise((resolve, reject) => {
        const timer = setTimeout(() => {
          waiting.delete(id);
          reject(new Error(`no answer to ${method} within ${timeoutMs} ms; stderr:\n${stderr}`));
        }, timeoutMs);
        waiting.set(id, (msg) => {
          clearTimeout(timer);
          resolve(msg);
        });
      });
      child.stdin.write(JSON.stringify({ jsonrpc: '2.0', id, method, params }) + '\n');
      return answer;
    },
    notify(method, params) {
      child.stdin.write(JSON.stringify({ jsonrpc: '2.0', method, params }) + '\n');
    },
    // Closes standard input, which ends the session; resolves with the exit.
    async close() {
      child.stdin.end();
      const timer = setTimeout(() => child.kill('SIGKILL'), 10_000);
      const result = await exited;
      clearTimeout(timer);
      return result;
    },
  };
}

// initialize, the initialized notification, then the tool list: the start of
// every client's session. Resolves with the tool names.
export async function handshake(session) {
  const init = await session.request('initialize', {
    protocolVersion: '2025-06-18',
    capabilities: {},
    clientInfo: { name: 'lorwick-release-test', version: '1' },
  });
  assert.ok(init.result, `initialize failed: ${JSON.stringify(init)}`);
  assert.equal(init.result.serverInfo.name, 'quorvel');
  session.notify('notifications/initialized', {});
  const tools = await session.request('tools/list', {});
  assert.ok(tools.result, `tools/list failed: ${JSON.stringify(tools)}`);
  return tools.result.tools.map((t) => t.name);
}

// The guide's marked examples: a `<!-- guide-test: ID -->` line followed by a
// fenced block (its text) or by one line of inline code (its text). Returns
// Map(ID -> text); an ID marked twice is an error.
export function guideExamples(markdown) {
  const found = new Map();
  const marked = /<!-- guide-test: ([\w-]+) -->\n(?:```[\w-]*\n([\s\S]*?)\n```|`([^`\n]+)`)/g;
  for (const m of markdown.matchAll(marked)) {
    assert.ok(!found.has(m[1]), `the guide marks ${m[1]} twice`);
    found.set(m[1], m[2] ?? m[3]);
  }
  return found;
}

// What the tests that run the agent clients share: their command line
// (PROGRAM SANDBOX GUIDE), the guide's marked examples by ID (asking for one
// the guide lacks fails the test), and the PATH on which the clients pinned
// in this folder come first.
export function clientTestSetup(file) {
  const [program, sandboxBin, guidePath] = process.argv.slice(2);
  if (!program || !sandboxBin || !guidePath) throw new Error(`usage: node ${file} PROGRAM SANDBOX GUIDE`);
  const examples = guideExamples(readFileSync(guidePath, 'utf8'));
  const example = (id) => {
    const text = examples.get(id);
    assert.ok(text !== undefined, `mcp/README.md has no example marked "guide-test: ${id}"`);
    return text;
  };
  const bin = path.join(path.dirname(fileURLToPath(import.meta.url)), 'node_modules', '.bin');
  const clientPath = [bin, path.dirname(process.execPath), '/usr/local/bin', '/usr/bin', '/bin'].join(path.delimiter);
  return { program, sandboxBin, example, clientPath };
}

// A port that was free a moment ago on 127.0.0.1.
export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// The program serving MCP over HTTP on 127.0.0.1:`port` (a free one unless
// given), with `env` on top of PATH and LORWICK_HTTP; ready once /healthz
// answers 200 (polled every 50 ms, for at most 30 s). Returns { port, origin,
// url, pid, exited, stderr(), records(), stop(signal) }: records() are its
// access log lines so far.
export async function startHttpService(program, env = {}, { port } = {}) {
  port ??= await freePort();
  const child = spawn(program, [], {
    env: { PATH: process.env.PATH, LORWICK_HTTP: `127.0.0.1:${port}`, ...env },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let err = '';
  child.stderr.setEncoding('utf8').on('data', (d) => (err += d));
  let dead = false;
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => {
    dead = true;
    resolve({ code, signal });
  }));
  const origin = `http://127.0.0.1:${port}`;
  const deadline = Date.now() + 30_000;
  for (let ready = false; !ready; ) {
    if (dead || Date.now() > deadline) {
      child.kill('SIGKILL');
      throw new Error(`lorwick-mcp ${dead ? 'ended' : 'did not answer /healthz within 30 s'} (LORWICK_HTTP=127.0.0.1:${port}):\n${err}`);
    }
    try {
      const r = await fetch(`${origin}/healthz`, { signal: AbortSignal.timeout(2_000) });
      await r.arrayBuffer();
      ready = r.status === 200;
    } catch {}
    if (!ready) await new Promise((r) => setTimeout(r, 50));
  }
  return {
    port,
    origin,
    url: `${origin}/mcp`,
    pid: child.pid,
    exited,
    stderr: () => err,
    records: () => err.split('\n').filter((l) => l.includes('msg="http request"')),
    async stop(signal = 'SIGTERM') {
      if (child.exitCode === null && child.signalCode === null) child.kill(signal);
      const timer = setTimeout(() => child.kill('SIGKILL'), 20_000);
      const result = await exited;
      clearTimeout(timer);
      return result;
    },
  };
}

// A seeded sandbox and the program serving HTTP in front of it, for the
// tests of the describe block that calls this: started before them, ended
// after them. The returned object's work (a temporary folder), sandbox and
// server are there by then.
export function sandboxAndService(program, sandboxBin, prefix) {
  const f = {};
  before(async () => {
    f.work = tempDir(prefix);
    f.sandbox = await startSandbox(sandboxBin, f.work.dir);
    f.server = await startHttpService(program, { LORWICK_BASE: f.sandbox.base });
  });
  after(async () => {
    await f.server?.stop();
    await f.sandbox?.stop();
    f.work?.remove();
  });
  return f;
}
