// Three replicas of the program behind haproxy (Debian's), run with the
// example of deploy/haproxy: TLS ends at haproxy, round robin, no stickiness.
// The replicas share LORWICK_HTTP_SECRET and nothing else.
//   - A session of each revision opened through haproxy is served by every
//     replica: its negotiated revision (batches or none), the duplicate
//     initialize, a session id under another key or altered (404), and the
//     per-request revision's header check.
//   - The same sessions go on across a restart of one replica, and the
//     restarted replica serves them.
//   - Two keys interleaved over 10,000 calls: every request that reaches the
//     knowledge base carries the key of the caller whose call it is.
// The same replicas behind nginx with the example of deploy/nginx: sessions
// of a handshake revision with batches and of one without, per-request calls,
// each served by every replica, and a subscription's acknowledgement that
// comes through at once (not held in nginx's buffer).
//
// Usage: node replicas.test.mjs PROGRAM SANDBOX HAPROXY_EXAMPLE NGINX_EXAMPLE
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { after, before, describe, it } from 'node:test';

import {
  HANDSHAKE_REVISIONS,
  HttpClient,
  PER_REQUEST,
  STEP_MS,
  closeAgents,
  freePort,
  haproxyConfig,
  listenOnce,
  makeCert,
  nginxConfig,
  run,
  startKeyRecorder,
  startProxy,
  startHttpService,
  startSandbox,
  tempDir,
  toolText,
} from './helpers.mjs';

const [program, sandboxBin, haproxyExample, nginxExample] = process.argv.slice(2);
if (!program || !sandboxBin || !haproxyExample || !nginxExample) {
  throw new Error('usage: node replicas.test.mjs PROGRAM SANDBOX HAPROXY_EXAMPLE NGINX_EXAMPLE');
}

const REPLICAS = 3;
const KEY_CALLS = 10_000;
const IN_FLIGHT = 32;

// The replicas, on ports of their own, each restartable on its port.
class Replicas {
  constructor(env) {
    this.env = env;
    this.ports = [];
    this.running = [];
  }
  async start() {
    for (let i = 0; i < REPLICAS; i++) this.ports.push(await freePort());
    this.running = await Promise.all(this.ports.map((port) => startHttpService(program, this.env, { port })));
  }
  async restart(i) {
    const r = await this.running[i].stop('SIGTERM');
    assert.equal(r.code, 0, `replica ${i + 1} exit after SIGTERM: ${JSON.stringify(r)}\n${this.running[i].stderr()}`);
    this.running[i] = await startHttpService(program, this.env, { port: this.ports[i] });
  }
  async stop() {
    await Promise.all(this.running.map((r) => r.stop()));
  }
  stderr() {
    return this.running.map((r, i) => `--- replica ${i + 1}:\n${r.stderr()}`).join('\n');
  }
}

// Sends `count` requests made by `make()` and returns the replica of each
// answer after checking it with `check(answer)`.
async function servedBy(count, make, check) {
  const names = [];
  for (let i = 0; i < count; i++) {
    const answer = await make();
    check(answer);
    names.push(answer.headers['x-lorwick-replica']);
  }
  return names;
}

function assertEveryReplica(names, what) {
  const want = Array.from({ length: REPLICAS }, (_, i) => `replica${i + 1}`);
  assert.deepEqual([...new Set(names)].sort(), want, `${what}: answered by ${names.join(', ')}`);
}

// The two proxies of deploy/, each with what differs: its configuration
// made from its example, how it starts, and how it names the replica of an
// answer (haproxy by the server's name, nginx by its address).
const PROXIES = {
  haproxy: {
    start: (dir, port, cert, ports) =>
      startProxy(dir, 'haproxy', haproxyConfig(readFileSync(haproxyExample, 'utf8'), { port, pem: cert.pem, replicas: ports }), { ca: cert.ca, port }),
    replicaOf: (header) => header,
  },
  nginx: {
    start: (dir, port, cert, ports) =>
      startProxy(dir, 'nginx', nginxConfig(readFileSync(nginxExample, 'utf8'), { dir, port, cert: cert.cert, key: cert.key, replicas: ports }), { ca: cert.ca, port }),
    replicaOf: (header, ports) => `replica${ports.findIndex((p) => header === `127.0.0.1:${p}`) + 1}`,
  },
};

// Replicas sharing a secret behind `proxy`, with `knowledgeBase` behind them:
// 'sandbox' (seeded, and a second key of its other account) or 'recorder'
// (startKeyRecorder). Set up before the tests of the calling describe block
// and ended after them; the returned object's fields are there by then: url,
// ca, replicas, sandbox or service, otherKey, replicaOf(answer).
function replicasBehind(proxy, knowledgeBase) {
  const f = {};
  before(async () => {
    f.work = tempDir(`lorwick-${proxy}-`);
    if (knowledgeBase === 'sandbox') {
      f.sandbox = await startSandbox(sandboxBin, f.work.dir);
      const made = await run(sandboxBin, ['--db', `${f.work.dir}/kb.sqlite`, 'create-key', 'ana', 'second'], { timeoutMs: 30_000 });
      assert.equal(made.code, 0, made.stderr);
      f.otherKey = made.stdout.trim();
    } else {
      f.service = await startKeyRecorder();
    }
    const cert = await makeCert(f.work.dir);
    f.ca = cert.ca;
    f.replicas = new Replicas({ LORWICK_BASE: (f.sandbox ?? f.service).base, LORWICK_HTTP_SECRET: randomBytes(32).toString('hex') });
    await f.replicas.start();
    const port = await freePort();
    f.url = `https://127.0.0.1:${port}/mcp`;
    f.proxy = await PROXIES[proxy].start(f.work.dir, port, cert, f.replicas.ports);
    f.replicaOf = (answer) => PROXIES[proxy].replicaOf(answer.headers['x-lorwick-replica'], f.replicas.ports);
  });
  after(async () => {
    closeAgents();
    await f.proxy?.stop();
    await f.replicas?.stop();
    await f.sandbox?.stop();
    await f.service?.close();
    f.work?.remove();
  });
  return f;
}

describe('three replicas behind haproxy', () => {
  const f = replicasBehind('haproxy', 'sandbox');
  const client = (revision, key = f.sandbox.key) => new HttpClient(f.url, revision, key, { ca: f.ca });
  const sessions = new Map();

  for (const { revision, batches } of HANDSHAKE_REVISIONS) {
    it(`${revision}: a session is served by every replica and keeps its rules`, { timeout: STEP_MS }, async () => {
      const c = client(revision);
      await c.initialize();
      assert.ok(c.session, `initialize (${revision}) gave no Mcp-Session-Id`);
      sessions.set(revision, c);

      const listed = await servedBy(2 * REPLICAS, () => c.request('tools/list'), (a) => {
        assert.equal(a.status, 200, a.text);
        assert.ok(a.json.result.tools.some((t) => t.name === 'get_note'), a.text);
      });
      assertEveryReplica(listed, 'tools/list');

      const called = await servedBy(REPLICAS, () => c.callTool('list_my_notes', {}), (a) => {
        assert.equal(a.status, 200, a.text);
        assert.equal(a.json.result.isError, undefined, a.text);
        assert.match(toolText(a), /draft note/);
      });
      assertEveryReplica(called, 'tools/call');

      // A second initialize in the session, on whichever replica.
      const dup = await servedBy(REPLICAS, () =>
        c.request('initialize', { protocolVersion: revision, capabilities: {}, clientInfo: { name: 'again', version: '1' } }),
        (a) => {
          assert.equal(a.json?.error?.code, 0, a.text);
          assert.equal(a.json.error.message, 'duplicate "initialize" received');
        });
      assertEveryReplica(dup, 'duplicate initialize');

      // The negotiated revision decides whether a batch is taken.
      const batch = await servedBy(REPLICAS, () => c.send([c.message('ping'), c.message('tools/list')]), (a) => {
        if (batches) {
          assert.equal(a.status, 200, a.text);
          assert.ok(Array.isArray(a.json) && a.json.length === 2, a.text);
          assert.ok(a.json.every((m) => m.result), a.text);
        } else {
          assert.ok(!Array.isArray(a.json), `a batch in ${revision} was answered: ${a.text}`);
          assert.ok(a.status === 400 || a.json?.error, `${a.status} ${a.text}`);
        }
      });
      assertEveryReplica(batch, 'batch');

      // The session id belongs to its key, and an altered one is nobody's.
      const stolen = client(revision, f.otherKey);
      stolen.session = c.session;
      const altered = client(revision);
      altered.session = c.session.slice(0, -2) + (c.session.endsWith('AA') ? 'BB' : 'AA');
      for (const [who, other] of [['another key', stolen], ['an altered id', altered]]) {
        const refused = await servedBy(REPLICAS, () => other.request('tools/list'), (a) => {
          assert.equal(a.status, 404, `${who}: ${a.status} ${a.text}`);
        });
        assertEveryReplica(refused, who);
      }
    });
  }

  it(`${PER_REQUEST}: every replica serves per-request calls and checks their headers`, { timeout: STEP_MS }, async () => {
    const c = client(PER_REQUEST);
    sessions.set(PER_REQUEST, c);
    const called = await servedBy(REPLICAS, () => c.callTool('list_my_notes', {}), (a) => {
      assert.equal(a.status, 200, a.text);
      assert.match(toolText(a), /draft note/);
    });
    assertEveryReplica(called, 'tools/call');
    const mismatched = await servedBy(REPLICAS, () => c.send(c.message('tools/call', { name: 'get_note', arguments: { note: '1' } }), { 'Mcp-Name': 'search_notes' }), (a) => {
      assert.equal(a.status, 400, a.text);
      assert.equal(a.json?.error?.code, -32020, a.text);
    });
    assertEveryReplica(mismatched, 'Mcp-Name mismatch');
  });

  it('the sessions go on across a restart of one replica, which then serves them', { timeout: 3 * STEP_MS }, async () => {
    assert.equal(sessions.size, HANDSHAKE_REVISIONS.length + 1, 'the session tests ran first');
    await f.replicas.restart(1);
    // haproxy finds the replica up again by its next check of /readyz
    // (every 2 s); until then the others serve.
    for (const [revision, c] of sessions) {
      const names = [];
      for (let i = 0; i < 200 && !names.includes('replica2'); i++) {
        const a = await c.callTool('list_my_notes', {});
        assert.equal(a.status, 200, `${revision} after the restart: ${a.status} ${a.text}\n${f.replicas.stderr()}`);
        assert.match(toolText(a), /draft note/);
        names.push(a.headers['x-lorwick-replica']);
        if (!names.includes('replica2')) await new Promise((r) => setTimeout(r, 50));
      }
      assert.ok(names.includes('replica2'), `${revision}: the restarted replica served none of ${names.length} calls`);
    }
  });
});

describe('two keys through three replicas', () => {
  const f = replicasBehind('haproxy', 'recorder');

  it(`${KEY_CALLS} calls, two keys interleaved: none reaches the service under the other key`, { timeout: 10 * STEP_MS }, async () => {
    const keys = ['lwk_first_caller_' + randomBytes(8).toString('hex'), 'lwk_second_caller_' + randomBytes(8).toString('hex')];
    // Each key calls in a session of a handshake revision and per request;
    // note ids are even for the first key and odd for the second.
    const clients = [];
    for (const key of keys) {
      const s = new HttpClient(f.url, '2025-11-25', key, { ca: f.ca });
      await s.initialize();
      clients.push([s, new HttpClient(f.url, PER_REQUEST, key, { ca: f.ca })]);
    }
    let next = 0;
    let wrongAnswers = 0;
    const served = new Map();
    async function worker() {
      for (let i = next++; i < KEY_CALLS; i = next++) {
        const owner = i % 2;
        const id = 1000 + i;
        const c = clients[owner][(i >> 1) % 2];
        const a = await c.callTool('get_note', { note: String(id) });
        assert.equal(a.status, 200, a.text);
        if (!toolText(a).startsWith(`# note ${id}\n`)) wrongAnswers++;
        const r = a.headers['x-lorwick-replica'];
        served.set(r, (served.get(r) ?? 0) + 1);
      }
    }
    await Promise.all(Array.from({ length: IN_FLIGHT }, worker));

    const notes = f.service.requests.filter((r) => r.id !== null);
    assert.equal(notes.length, KEY_CALLS, `the service saw ${notes.length} note requests`);
    const wrongKey = notes.filter((r) => r.key !== keys[(r.id - 1000) % 2]);
    assert.equal(wrongKey.length, 0, `requests under the wrong key: ${JSON.stringify(wrongKey.slice(0, 5))}`);
    assert.equal(wrongAnswers, 0, 'answers that were not the caller\'s note');
    assert.equal(served.size, REPLICAS, `replicas that served: ${[...served.keys()].join(', ')}`);
    // For the report: the share of each replica.
    console.log(`key isolation: ${KEY_CALLS} calls, ${wrongKey.length} under the wrong key; served ${JSON.stringify(Object.fromEntries(served))}`);
  });
});

describe('three replicas behind nginx', () => {
  const f = replicasBehind('nginx', 'sandbox');

  for (const { revision, batches } of [HANDSHAKE_REVISIONS[0], HANDSHAKE_REVISIONS.find((r) => r.batches)]) {
    it(`${revision}: a session is served by every replica`, { timeout: STEP_MS }, async () => {
      const c = new HttpClient(f.url, revision, f.sandbox.key, { ca: f.ca });
      await c.initialize();
      const served = [];
      for (let i = 0; i < 2 * REPLICAS; i++) {
        const a = await c.callTool('list_my_notes', {});
        assert.equal(a.status, 200, a.text);
        assert.match(toolText(a), /draft note/);
        served.push(f.replicaOf(a));
        const b = await c.send([c.message('ping'), c.message('ping')]);
        assert.equal(Array.isArray(b.json), batches, `a batch in ${revision}: ${b.status} ${b.text}`);
        served.push(f.replicaOf(b));
      }
      assertEveryReplica(served, revision);
    });
  }

  it(`${PER_REQUEST}: calls go to every replica, and a subscription is acknowledged at once`, { timeout: STEP_MS }, async () => {
    const c = new HttpClient(f.url, PER_REQUEST, f.sandbox.key, { ca: f.ca });
    const served = [];
    for (let i = 0; i < 2 * REPLICAS; i++) {
      const a = await c.callTool('list_my_notes', {});
      assert.equal(a.status, 200, a.text);
      served.push(f.replicaOf(a));
    }
    assertEveryReplica(served, PER_REQUEST);
    for (let i = 0; i < REPLICAS; i++) {
      const l = await listenOnce(f.url, { ca: f.ca, key: f.sandbox.key, ms: 10_000 });
      assert.equal(l.status, 200);
      assert.match(l.headers['content-type'], /^text\/event-stream/);
      assert.deepEqual(l.ack.params.notifications, { toolsListChanged: true });
    }
  });
});
