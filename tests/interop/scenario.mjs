// The interoperability scenario that every MCP client library runs against
// the built program: connect, check the server's identity and instructions,
// list the nine tools, call each tool once on a success path and once on an
// error path, cancel a slow call, and finally close standard input and expect
// a clean exit. The knowledge base behind the program is the scripted fake
// service of fake_service.mjs.
//
// Usage from a test file:
//   interopSuite('label', async ({ binary, env }) => ({ client, transport, process, stderr }));

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { after, before, describe, it } from 'node:test';

import { startFakeService, within } from './fake_service.mjs';

export const API_KEY = 'lwk_interop_0123456789abcdefghijklmnop';

// Every wait in these tests is bounded; sanitizer builds of the program are
// slow to start, so the bounds are generous.
export const STEP_MS = 60_000;
// How long an interactive client may take to connect, list the tools and call
// one. Clients that wait for an answer that never comes give up after 60 s,
// so this bound tells a missing answer from a slow start.
export const QUICK_MS = 10_000;
const WAIT_MS = 20_000;

export const INSTRUCTIONS =
  'Quorvel is a knowledge base for AI agents: notes an agent wrote and a human reviewed.\n\n' +
  'Work this way:\n' +
  '1. BEFORE answering a question or starting a task, call search_notes with the key terms.\n' +
  '   Chinese and English both work. Cite what you used as "Quorvel note <id> (<trust level>)".\n' +
  '2. While working, record what you learn: create_draft once per topic, then extend it with\n' +
  '   append_section as you go (never rewrite a whole note just to add a paragraph).\n' +
  '3. Trust levels (ai / verified / proven) are how far a HUMAN vouches for a note -- you may\n' +
  '   not set them, and you may not publish. Notes you create are private drafts until the\n' +
  '   owner decides otherwise. Do not tell the user a note is public.\n' +
  '4. On a 409 revision conflict, re-read the note, merge, and retry; never overwrite blindly.';

export const TOOL_NAMES = [
  'append_section',
  'complete_translation',
  'create_draft',
  'get_note',
  'get_revisions',
  'list_my_notes',
  'list_translation_tasks',
  'search_notes',
  'update_draft',
];
const READ_ONLY = new Set(['search_notes', 'get_note', 'list_my_notes', 'get_revisions', 'list_translation_tasks']);

const NOTE_42 = {
  id: 42,
  title: 'Setup time',
  slug: 'setup-time',
  lang: 'en',
  status: 'draft',
  trust_level: 'ai',
  rev: 3,
  markdown: '## Why\nBecause.',
};

export const ROUTES = [
  // search_notes
  {
    method: 'GET',
    target: '/api/v1/search?format=md&q=STA',
    reply: { status: 200, type: 'text/markdown', text: '## Notes on STA\n\n1. Setup time (note 42, ai)\n' },
  },
  {
    method: 'GET',
    target: '/api/v1/search?format=md&q=revoked',
    reply: { status: 401, json: { error: { code: 'unauthorized', message: 'API key revoked' } } },
  },
  // get_note, and the read before update_draft
  { method: 'GET', target: '/api/v1/notes/42', reply: { status: 200, json: { note: NOTE_42 } } },
  {
    method: 'GET',
    target: '/api/v1/notes/404',
    reply: { status: 404, json: { error: { code: 'not_found', message: 'note not found' } } },
  },
  { method: 'GET', target: '/api/v1/notes/999', reply: { hang: 'slow' } },
  // list_my_notes
  {
    method: 'GET',
    target: '/api/v1/notes?limit=20&status=draft',
    reply: {
      status: 200,
      json: {
        notes: [{ ...NOTE_42, title: 'Setup | hold', updated_at: '2026-07-01' }],
        total: 1,
      },
    },
  },
  { method: 'GET', target: '/api/v1/notes?limit=20&status=published', reply: { status: 500, text: '' } },
  // get_revisions
  {
    method: 'GET',
    target: '/api/v1/notes/42/revisions',
    reply: {
      status: 200,
      json: {
        revisions: [
          { rev: 3, editor_kind: 'agent', agent_name: 'helper', note: 'added why', created_at: '2026-07-01T10:00:00Z' },
        ],
      },
    },
  },
  // create_draft
  {
    method: 'POST',
    target: '/api/v1/notes',
    reply: { status: 201, json: { note: { id: 77, rev: 1, trust_level: 'ai', lang: 'en' } } },
  },
  // append_section and update_draft
  { method: 'PATCH', target: '/api/v1/notes/42', reply: { status: 200, json: { note: { id: 42, rev: 4 } } } },
  {
    method: 'PATCH',
    target: '/api/v1/notes/43',
    reply: {
      status: 409,
      json: { error: { code: 'rev_conflict', message: 'revision moved' }, current: { rev: 5 } },
    },
  },
  { method: 'PUT', target: '/api/v1/notes/42', reply: { status: 200, json: { note: { id: 42, rev: 4 } } } },
  // list_translation_tasks
  {
    method: 'GET',
    target: '/api/v1/translation_tasks?limit=5',
    reply: {
      status: 200,
      json: {
        tasks: [
          {
            id: 9,
            note_id: 42,
            title: 'Setup time',
            note_rev: 3,
            source_lang: 'en',
            target_lang: 'fr',
            url: 'http://127.0.0.1/t/9',
          },
        ],
        count: 1,
      },
    },
  },
  {
    method: 'GET',
    target: '/api/v1/translation_tasks?',
    reply: { status: 502, type: 'text/html', text: '\n<html>bad gateway</html>\n' },
  },
  // complete_translation
  {
    method: 'POST',
    target: '/api/v1/translation_tasks/9/complete',
    reply: { status: 200, json: { message: '', note: { id: 91 } } },
  },
];

// One row per tool path: the call, the expected flag, and the expected text
// (exact, or a prefix where the text ends in material the service chose).
export const TOOL_CASES = [
  {
    name: 'search_notes',
    args: { query: 'STA' },
    text: '## Notes on STA\n\n1. Setup time (note 42, ai)\n',
  },
  {
    name: 'search_notes',
    args: { query: 'revoked' },
    isError: true,
    text: 'lorwick API error (HTTP 401) unauthorized: API key revoked\nLORWICK_KEY is missing, revoked, or wrong.',
  },
  {
    name: 'get_note',
    args: { note: '42-setup-time' },
    text:
      '# Setup time\n\n- id 42 \u00b7 rev 3 \u00b7 draft \u00b7 trust: ai \u00b7 language: en\n' +
      '- draft: only the owner can read this (write back with rev 3)\n\n## Why\nBecause.',
  },
  {
    name: 'get_note',
    args: { note: '404' },
    isError: true,
    text: 'lorwick API error (HTTP 404) not_found: note not found',
  },
  {
    name: 'list_my_notes',
    args: {},
    text:
      '1 draft note(s):\n\n| id | rev | status | trust | lang | title | updated |\n|---|---|---|---|---|---|---|\n' +
      '| 42 | 3 | draft | ai | en | Setup \\| hold | 2026-07-01 |\n\nUse get_note with an id to read one in full.\n',
  },
  {
    name: 'list_my_notes',
    args: { status: 'published' },
    isError: true,
    text: 'lorwick API error (HTTP 500)',
  },
  {
    name: 'get_revisions',
    args: { note: 'https://kb.example/n/42-setup-time' },
    text:
      'Revision history of note 42:\n\n| rev | by | when | note |\n|---|---|---|---|\n' +
      '| 3 | agent (helper) | 2026-07-01T10:00:00Z | added why |\n',
  },
  {
    name: 'get_revisions',
    args: { note: 'abc' },
    isError: true,
    text: '"abc" is not a note id; pass the number, an id-slug, or a /n/... URL',
  },
  {
    name: 'create_draft',
    args: { title: 'Hold time', markdown: '## Hold\nText', tags: ['STA'], agent_name: 'interop' },
    text:
      'Created draft 77 (rev 1, trust ai, language en).\nRecord the id and rev: later edits need them.\n' +
      'It is NOT public -- a human publishes it from the web UI after review; do not claim otherwise.',
    sent: {
      method: 'POST',
      target: '/api/v1/notes',
      body: '{"agent_name":"interop","markdown":"## Hold\\nText","tags":["STA"],"title":"Hold time"}',
    },
  },
  {
    name: 'create_draft',
    args: { title: '   ', markdown: 'x' },
    isError: true,
    text: 'create_draft needs both a title and a markdown body',
  },
  {
    name: 'append_section',
    args: { note: '42', markdown: 'More.', anchor: '## Why', rev: 3 },
    text: 'Appended to note 42 under ## Why; it is now rev 4.',
    sent: {
      method: 'PATCH',
      target: '/api/v1/notes/42',
      body: '{"anchor":"## Why","markdown":"More.","mode":"append","rev":3}',
    },
  },
  {
    name: 'append_section',
    args: { note: '43', markdown: 'More.', rev: 2 },
    isError: true,
    textPrefix:
      'lorwick API error (HTTP 409) rev_conflict: revision moved | hint: the note is now at rev 5 -- re-read it and retry with that rev\n' +
      'Someone (or an earlier call) wrote in the meantime. Re-read the note with get_note, merge your change, then retry with the current rev.\n\n' +
      'Current server copy:\n{\n',
  },
  {
    name: 'update_draft',
    args: { note: '42', markdown: 'New body', rev: 3 },
    text: 'Updated note 42; it is now rev 4 (based on rev 3).',
    sent: {
      method: 'PUT',
      target: '/api/v1/notes/42',
      body: '{"markdown":"New body","rev":3,"title":"Setup time"}',
      ifMatch: '3',
    },
  },
  {
    name: 'update_draft',
    args: { note: '42', markdown: ' ' },
    isError: true,
    text: 'update_draft needs the complete new body',
  },
  {
    name: 'list_translation_tasks',
    args: { limit: 5 },
    text:
      '1 translation task(s):\n\n| task | note | rev | from | to | title |\n|---|---|---|---|---|---|\n' +
      '| 9 | 42 | 3 | en | fr | Setup time |\n\n' +
      'For each one: get_note the original, translate its markdown into the target language yourself, ' +
      'then complete_translation with source_rev set to the revision you read. The result is a draft -- a human publishes it.\n',
  },
  {
    name: 'list_translation_tasks',
    args: {},
    isError: true,
    text: 'lorwick API error (HTTP 502): <html>bad gateway</html>',
  },
  {
    name: 'complete_translation',
    args: { task: 9, markdown: '## Pourquoi', source_rev: 3 },
    text: 'Draft 91 created.\nIt is NOT public: a human reviews and publishes it.',
    sent: {
      method: 'POST',
      target: '/api/v1/translation_tasks/9/complete',
      body: '{"markdown":"## Pourquoi","source_rev":3}',
    },
  },
  {
    name: 'complete_translation',
    args: { task: 0, markdown: 'x' },
    isError: true,
    text: 'complete_translation needs the task id from list_translation_tasks',
  },
];

// The environment the program is started with. MCP client libraries pass only
// a handful of variables to a server, so the configuration is spelled out;
// sanitizer settings are carried over so instrumented builds behave in here
// as they do under ctest.
export function serverEnv(base, defaults) {
  const env = { ...defaults, LORWICK_BASE: base, LORWICK_KEY: API_KEY, LORWICK_TIMEOUT: '20' };
  for (const [k, v] of Object.entries(process.env)) {
    if (/^(ASAN|UBSAN|TSAN|LSAN)_OPTIONS$/.test(k)) env[k] = v;
  }
  return env;
}

export function binaryFromArgs() {
  const binary = process.argv[2];
  assert.ok(binary, 'usage: node <test>.mjs <path of lorwick-mcp>');
  return binary;
}

function buildVersion(binary) {
  const out = execFileSync(binary, ['-version'], { encoding: 'utf8', timeout: WAIT_MS });
  const m = /^lorwick-mcp (\S+)\n$/.exec(out);
  assert.ok(m, `unexpected -version output ${JSON.stringify(out)}`);
  return m[1];
}

function textOf(result) {
  assert.ok(Array.isArray(result.content), 'tool result without a content list');
  assert.equal(result.content.length, 1, 'tool result must hold exactly one content item');
  assert.equal(result.content[0].type, 'text');
  return result.content[0].text;
}

// Collects a readable stream into a string as it arrives.
export function collect(stream) {
  const box = { text: '' };
  stream?.setEncoding?.('utf8');
  stream?.on('data', (chunk) => {
    box.text += chunk;
  });
  return box;
}

// Connects `client` over `transport`; when that fails, the error also shows
// what the program wrote on standard error (a crash report, for example).
export async function connectShowingStderr(client, transport, stderr) {
  try {
    await client.connect(transport);
  } catch (err) {
    await new Promise((resolve) => setTimeout(resolve, 100));
    throw new Error(`${err.message}\nprogram's standard error:\n${stderr.text}`);
  }
}

// connect({ binary, base }) must return { client, callTool, process, stderr }:
// the connected client, callTool(params, { signal }) in that library's calling
// convention, the program's ChildProcess, and a collect() box of its stderr.
// Options: { era: 'legacy' | 'modern' } says what the connection should have
// negotiated, for clients that report it.
export function interopSuite(label, connect, options = {}) {
  const binary = binaryFromArgs();

  describe(label, () => {
    let fake;
    let session;

    before(async () => {
      fake = await startFakeService(ROUTES);
      session = await within(STEP_MS, 'the client to connect', connect({ binary, base: fake.base }));
    });

    after(async () => {
      if (session?.process && session.process.exitCode === null && session.process.signalCode === null) {
        session.process.kill('SIGKILL');
      }
      await fake?.close();
    });

    it('connects and sees the server identity and instructions', { timeout: STEP_MS }, () => {
      const info = session.client.getServerVersion();
      assert.equal(info?.name, 'quorvel');
      assert.equal(info?.title, 'Quorvel knowledge base');
      assert.equal(info?.version, buildVersion(binary));
      assert.equal(session.client.getInstructions(), INSTRUCTIONS);
      const caps = session.client.getServerCapabilities();
      assert.deepEqual(caps?.tools, { listChanged: true });
      if (options.era && session.client.getProtocolEra) {
        assert.equal(session.client.getProtocolEra(), options.era);
      }
    });

    it('lists the nine tools in name order with their hints and schemas', { timeout: STEP_MS }, async () => {
      const { tools } = await session.client.listTools();
      assert.deepEqual(
        tools.map((t) => t.name),
        TOOL_NAMES,
      );
      for (const tool of tools) {
        if (READ_ONLY.has(tool.name)) {
          assert.deepEqual(tool.annotations, { idempotentHint: false, readOnlyHint: true }, tool.name);
        } else {
          assert.equal(tool.annotations, undefined, tool.name);
        }
        assert.equal(tool.inputSchema.type, 'object', tool.name);
        assert.equal(tool.inputSchema.additionalProperties, false, tool.name);
      }
      const getNote = tools.find((t) => t.name === 'get_note');
      assert.deepEqual(getNote.inputSchema, {
        type: 'object',
        properties: { note: { type: 'string', description: 'note id, id-slug, or a /n/... URL' } },
        required: ['note'],
        additionalProperties: false,
      });
      const createDraft = tools.find((t) => t.name === 'create_draft');
      assert.deepEqual(Object.keys(createDraft.inputSchema.properties), [
        'title',
        'markdown',
        'tags',
        'sources',
        'lang',
        'agent_name',
      ]);
      assert.deepEqual(createDraft.inputSchema.properties.tags.type, ['null', 'array']);
    });

    it('calls every tool on a success path and on an error path', { timeout: STEP_MS }, async () => {
      const covered = { ok: new Set(), error: new Set() };
      for (const c of TOOL_CASES) {
        const where = `${c.name} ${JSON.stringify(c.args)}`;
        const before = fake.requests.length;
        const result = await within(WAIT_MS, where, session.callTool({ name: c.name, arguments: c.args }));
        const text = textOf(result);
        if (c.isError) {
          assert.equal(result.isError, true, `${where}: expected an error result, got ${JSON.stringify(text)}`);
        } else {
          assert.ok(!result.isError, `${where}: unexpected error result ${JSON.stringify(text)}`);
        }
        if (c.textPrefix !== undefined) {
          assert.ok(text.startsWith(c.textPrefix), `${where}: text ${JSON.stringify(text)}`);
        } else {
          assert.equal(text, c.text, where);
        }
        if (c.sent) {
          const writes = fake.requests.slice(before).filter((r) => r.method === c.sent.method);
          assert.equal(writes.length, 1, `${where}: one ${c.sent.method} expected`);
          assert.equal(writes[0].target, c.sent.target, where);
          assert.equal(writes[0].body, c.sent.body, where);
          assert.equal(writes[0].headers['content-type'], 'application/json', where);
          if (c.sent.ifMatch) assert.equal(writes[0].headers['if-match'], c.sent.ifMatch, where);
        }
        (c.isError ? covered.error : covered.ok).add(c.name);
      }
      assert.deepEqual([...covered.ok].sort(), TOOL_NAMES);
      assert.deepEqual([...covered.error].sort(), TOOL_NAMES);

      assert.ok(fake.requests.length > 0);
      for (const r of fake.requests) {
        assert.equal(r.headers.authorization, `Bearer ${API_KEY}`, r.target);
        assert.match(r.headers['user-agent'], /^lorwick-mcp\/1\.0 \(\+/, r.target);
      }
      // Calls refused by the handlers never reach the service.
      assert.equal(fake.requestsTo('/api/v1/notes/abc').length, 0);
    });

    it('answers an unknown tool with a protocol error', { timeout: STEP_MS }, async () => {
      await assert.rejects(
        within(WAIT_MS, 'the unknown-tool answer', session.callTool({ name: 'no_such_tool', arguments: {} })),
        (err) => {
          assert.equal(err.code, -32602);
          assert.match(err.message, /unknown tool "no_such_tool"/);
          return true;
        },
      );
    });

    it('cancels a slow call and abandons its service request', { timeout: STEP_MS }, async () => {
      const slow = fake.hung('slow');
      const abort = new AbortController();
      const call = session.callTool({ name: 'get_note', arguments: { note: '999' } }, { signal: abort.signal });
      // Keep the rejection handled while we wait for the request to arrive.
      const settled = call.then(
        () => 'resolved',
        () => 'rejected',
      );
      await within(WAIT_MS, 'the slow request to reach the service', slow.arrived);
      abort.abort();
      assert.equal(await within(WAIT_MS, 'the cancelled call to settle', settled), 'rejected');
      await within(WAIT_MS, 'the program to drop the slow HTTP exchange', slow.closed);
      // The session goes on serving after a cancellation.
      const again = await within(WAIT_MS, 'a call after the cancellation', session.callTool({
        name: 'search_notes',
        arguments: { query: 'STA' },
      }));
      assert.equal(textOf(again), TOOL_CASES[0].text);
    });

    it('exits with status 0 when standard input is closed', { timeout: STEP_MS }, async () => {
      const proc = session.process;
      const exited = new Promise((resolve) => {
        if (proc.exitCode !== null || proc.signalCode !== null) resolve();
        else proc.once('exit', () => resolve());
      });
      proc.stdin.end();
      await within(WAIT_MS, 'the program to exit', exited);
      assert.equal(proc.signalCode, null, `killed by ${proc.signalCode}`);
      assert.equal(proc.exitCode, 0, `stderr:\n${session.stderr.text}`);
      await session.client.close().catch(() => {});
      // At the default log level a clean session writes no error records, and
      // an instrumented build reports nothing.
      assert.doesNotMatch(session.stderr.text, /level=ERROR|ERROR: AddressSanitizer|runtime error:|WARNING: ThreadSanitizer/);
    });
  });
}
