// The connections from the HTTP service to the knowledge base: calls in
// flight at once, more of them than the stdio program's pool of 100, go out
// on connections that stay open for the next calls. A service on loopback
// holds every request until a whole wave of calls has arrived (so they are in
// flight together) and counts the connections it accepted; a second wave must
// find them open.
//
// Usage: node pool.test.mjs PROGRAM [SANDBOX]   (the sandbox is not used)
import assert from 'node:assert/strict';
import http from 'node:http';
import { after, before, describe, it } from 'node:test';

import { PER_REQUEST, STEP_MS, startHttpService } from './helpers.mjs';

const [program] = process.argv.slice(2);
if (!program) throw new Error('usage: node pool.test.mjs PROGRAM');
const WAVE = 150;

// One call of get_note per request on a connection of its own, so that a
// wave's calls reach the program at once.
function call(url, id) {
  const body = JSON.stringify({
    jsonrpc: '2.0',
    id,
    method: 'tools/call',
    params: {
      name: 'get_note',
      arguments: { note: String(id) },
      _meta: { 'io.modelcontextprotocol/protocolVersion': PER_REQUEST, 'io.modelcontextprotocol/clientCapabilities': {} },
    },
  });
  return new Promise((resolve, reject) => {
    const req = http.request(url, {
      method: 'POST',
      agent: false,
      timeout: STEP_MS,
      headers: {
        'Content-Type': 'application/json',
        Accept: 'application/json, text/event-stream',
        'Content-Length': Buffer.byteLength(body),
        'MCP-Protocol-Version': PER_REQUEST,
        'Mcp-Method': 'tools/call',
        'Mcp-Name': 'get_note',
      },
    });
    req.on('response', (res) => {
      let text = '';
      res.setEncoding('utf8').on('data', (d) => (text += d));
      res.on('end', () => resolve({ status: res.statusCode, json: JSON.parse(text) }));
    });
    req.on('timeout', () => req.destroy(new Error(`call ${id}: no answer within ${STEP_MS} ms`)));
    req.on('error', reject);
    req.end(body);
  });
}

describe("the service's connections to the knowledge base", () => {
  let service;
  let server;
  let connections = 0;
  let held = [];
  before(async () => {
    // Holds each request until WAVE are held (or 10 s passed), then answers
    // them all.
    service = http.createServer((req, res) => {
      req.resume();
      held.push(() => {
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ note: { id: 1, title: 't', rev: 1, markdown: 'b', status: 'draft', trust_level: 'ai', lang: 'en' } }));
      });
      const release = () => {
        const now = held;
        held = [];
        for (const answer of now) answer();
      };
      if (held.length >= WAVE) release();
      else if (held.length === 1) setTimeout(release, 10_000).unref();
    });
    service.keepAliveTimeout = 120_000;
    service.on('connection', () => connections++);
    await new Promise((resolve) => service.listen(0, '127.0.0.1', resolve));
    // One key (none) for all the calls: its cap of calls in flight is raised
    // above a wave.
    server = await startHttpService(program, {
      LORWICK_BASE: `http://127.0.0.1:${service.address().port}`,
      LORWICK_HTTP_MAX_CALLS_PER_KEY: String(2 * WAVE),
    });
  });
  after(async () => {
    await server?.stop();
    service?.closeAllConnections();
    await new Promise((resolve) => service?.close(resolve));
  });

  it(`two waves of ${WAVE} calls in flight share ${WAVE} connections`, { timeout: 2 * STEP_MS }, async () => {
    for (let wave = 0; wave < 2; wave++) {
      const answers = await Promise.all(Array.from({ length: WAVE }, (_, i) => call(server.url, wave * WAVE + i + 1)));
      for (const a of answers) {
        assert.equal(a.status, 200);
        assert.equal(a.json.result?.isError, undefined, JSON.stringify(a.json));
      }
    }
    assert.equal(connections, WAVE, `the service accepted ${connections} connections for two waves of ${WAVE} calls`);
  });
});
