// The v2 client package with a handler for tool-list changes, choosing the
// protocol era by itself. On a connection in the newer era it opens
// "subscriptions/listen" while connecting, and connect() goes on only once the
// program has acknowledged that listen (or after the client's own 60 s
// timeout, when it reports the failure to onerror and carries on without the
// subscription). So the whole session is held to QUICK_MS here.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { Client } from '@modelcontextprotocol/client';
import { StdioClientTransport, getDefaultEnvironment } from '@modelcontextprotocol/client/stdio';

import { startFakeService, within } from './fake_service.mjs';
import {
  QUICK_MS,
  ROUTES,
  STEP_MS,
  TOOL_CASES,
  TOOL_NAMES,
  binaryFromArgs,
  collect,
  connectShowingStderr,
  interopSuite,
  serverEnv,
} from './scenario.mjs';

const WAIT_MS = 20_000;

// Starts the program and connects a client that wants to hear of tool-list
// changes, failing once QUICK_MS has passed. Errors the client reports on its
// own (such as a listen that was never acknowledged) are kept in `errors`.
async function connectListening({ binary, base }) {
  const transport = new StdioClientTransport({
    command: binary,
    env: serverEnv(base, getDefaultEnvironment()),
    stderr: 'pipe',
  });
  const stderr = collect(transport.stderr);
  const toolListChanges = [];
  const client = new Client(
    { name: 'lorwick-interop-v2-listen', version: '1.0.0' },
    {
      versionNegotiation: { mode: 'auto' },
      listChanged: { tools: { onChanged: (err, tools) => toolListChanges.push({ err, tools }) } },
    },
  );
  const errors = [];
  client.onerror = (err) => errors.push(err);
  const session = {
    client,
    callTool: (params, options) => client.callTool(params, options),
    process: transport._process,
    stderr,
    errors,
    toolListChanges,
  };
  try {
    await within(QUICK_MS, 'the client to connect and its tool-list listen to be acknowledged', connectShowingStderr(client, transport, stderr));
  } catch (err) {
    transport._process?.kill('SIGKILL');
    throw err;
  }
  session.process = transport._process;
  return session;
}

function textOf(result) {
  assert.equal(result.content?.length, 1, JSON.stringify(result));
  assert.equal(result.content[0].type, 'text');
  return result.content[0].text;
}

describe('v2 client listening for tool-list changes', () => {
  const binary = binaryFromArgs();
  let fake;
  let session;

  before(async () => {
    fake = await startFakeService(ROUTES);
  });

  after(async () => {
    const proc = session?.process;
    if (proc && proc.exitCode === null && proc.signalCode === null) proc.kill('SIGKILL');
    await fake?.close();
  });

  it('connects, lists the tools and calls one within a few seconds', { timeout: STEP_MS }, async () => {
    const started = Date.now();
    session = await connectListening({ binary, base: fake.base });
    const left = () => Math.max(1, QUICK_MS - (Date.now() - started));
    const { tools } = await within(left(), 'the tool list', session.client.listTools());
    assert.deepEqual(
      tools.map((t) => t.name),
      TOOL_NAMES,
    );
    const result = await within(left(), 'a search_notes call', session.callTool({ name: 'search_notes', arguments: { query: 'STA' } }));
    assert.ok(!result.isError, JSON.stringify(result));
    assert.equal(textOf(result), TOOL_CASES[0].text);
  });

  it('has its listen acknowledged for tool-list changes', { timeout: STEP_MS }, () => {
    assert.ok(session, 'no session: the connection failed');
    assert.equal(session.client.getProtocolEra(), 'modern');
    assert.deepEqual(session.client.getServerCapabilities()?.tools, { listChanged: true });
    const sub = session.client.autoOpenedSubscription;
    assert.ok(sub, `no subscription was opened; client errors: ${session.errors.map((e) => e.message).join('; ')}`);
    // The acknowledgement names what the program accepted: the one kind asked for.
    assert.deepEqual(sub.honoredFilter, { toolsListChanged: true });
    assert.deepEqual(
      session.errors.map((e) => e.message),
      [],
    );
    // Nothing in the program changes, so no change is ever announced.
    assert.deepEqual(session.toolListChanges, []);
  });

  it('answers calls made together while the listen is open', { timeout: STEP_MS }, async () => {
    assert.ok(session, 'no session: the connection failed');
    const calls = [
      session.callTool({ name: 'search_notes', arguments: { query: 'STA' } }),
      session.callTool({ name: 'get_note', arguments: { note: '404' } }),
      session.client.listTools(),
    ];
    const [search, missing, list] = await within(WAIT_MS, 'three calls made together', Promise.all(calls));
    assert.equal(textOf(search), TOOL_CASES[0].text);
    assert.equal(missing.isError, true);
    assert.equal(textOf(missing), 'lorwick API error (HTTP 404) not_found: note not found');
    assert.equal(list.tools.length, TOOL_NAMES.length);
  });

  it('goes on serving after the listen is closed, then exits cleanly', { timeout: STEP_MS }, async () => {
    assert.ok(session, 'no session: the connection failed');
    const sub = session.client.autoOpenedSubscription;
    assert.ok(sub, 'no subscription to close');
    await within(WAIT_MS, 'the listen to close', sub.close());
    assert.equal(await within(WAIT_MS, 'the listen to report its end', sub.closed), 'local');
    const again = await within(WAIT_MS, 'a call after the listen closed', session.callTool({
      name: 'search_notes',
      arguments: { query: 'STA' },
    }));
    assert.equal(textOf(again), TOOL_CASES[0].text);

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
    assert.doesNotMatch(session.stderr.text, /level=ERROR|ERROR: AddressSanitizer|runtime error:|WARNING: ThreadSanitizer/);
  });
});

// The whole scenario again with the listen open throughout: cancelling a slow
// call and closing standard input still behave as without it.
interopSuite('v2 client with an open tool-list listen, full scenario', connectListening, { era: 'modern' });
