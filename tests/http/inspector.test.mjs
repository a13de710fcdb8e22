// The MCP Inspector's command-line modes over Streamable HTTP, against the
// program serving HTTP with the sandbox behind it: v1, and v2 in each of its
// protocol eras. Each run lists the tools or calls one, with the caller's key
// as a bearer token; a call without the key gets the service's refusal as a
// tool error, so the key is the caller's and no other. The Inspectors are the
// ones pinned in tests/interop's lockfile.
//
// Usage: node inspector.test.mjs PROGRAM SANDBOX
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { createRequire } from 'node:module';
import path from 'node:path';
import { describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';

import { STEP_MS, sandboxAndService } from './helpers.mjs';

const [program, sandboxBin] = process.argv.slice(2);
if (!program || !sandboxBin) throw new Error('usage: node inspector.test.mjs PROGRAM SANDBOX');
const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '..', 'interop', 'package.json'));
const v1 = path.join(path.dirname(require.resolve('@modelcontextprotocol/inspector-cli/package.json')), 'build', 'cli.js');
const v2 = path.join(path.dirname(require.resolve('@modelcontextprotocol/inspector/package.json')), 'clients', 'launcher', 'build', 'index.js');
// How long one Inspector run may take: it connects, does one thing and ends.
const RUN_MS = 20_000;

// The Inspectors, each with what differs: its command line up to the
// method's arguments (the URL before --header, which takes every value up to
// the next option), how its JSON output holds the method's result, and how it
// ends after a tool result marked as an error.
const inspectors = [
  {
    name: 'v1',
    args: (url, key) => [v1, '--cli', url, '--transport', 'http', ...(key ? ['--header', `Authorization: Bearer ${key}`] : [])],
    cwd: path.dirname(v1),
    result: (out) => out,
    toolErrorExit: null,
  },
  ...['legacy', 'auto', 'modern'].map((era) => ({
    name: `v2, ${era} era`,
    args: (url, key) => [v2, '--cli', '--protocol-era', era, '--format', 'json', url, '--transport', 'http', ...(key ? ['--header', `Authorization: Bearer ${key}`] : [])],
    cwd: undefined,
    result: (out) => out.result,
    // A tool result marked as an error ends the run with a failure status,
    // the result still printed.
    toolErrorExit: /"code":"tool_is_error"/,
  })),
];

function inspect(inspector, home, url, key, methodArgs) {
  const env = { ...process.env, HOME: home, PATH: `${path.dirname(process.execPath)}${path.delimiter}${process.env.PATH ?? ''}` };
  return new Promise((resolve, reject) => {
    execFile(
      process.execPath,
      [...inspector.args(url, key), ...methodArgs],
      { cwd: inspector.cwd, env, timeout: RUN_MS, killSignal: 'SIGKILL', encoding: 'utf8' },
      (err, stdout, stderr) => {
        if (err && !(err.code && inspector.toolErrorExit?.test(stderr))) {
          reject(new Error(`inspector ${inspector.name}: ${err.killed ? `still running after ${RUN_MS} ms` : err.message}\nstdout:\n${stdout}\nstderr:\n${stderr}`));
          return;
        }
        try {
          resolve(inspector.result(JSON.parse(stdout)));
        } catch (e) {
          reject(new Error(`inspector ${inspector.name} printed no JSON (${e.message}):\n${stdout}\nstderr:\n${stderr}`));
        }
      },
    );
  });
}

describe('the MCP Inspector over HTTP', () => {
  const f = sandboxAndService(program, sandboxBin, 'lorwick-inspector-http-');

  for (const inspector of inspectors) {
    it(`${inspector.name}: lists the nine tools`, { timeout: STEP_MS }, async () => {
      const out = await inspect(inspector, f.work.dir, f.server.url, f.sandbox.key, ['--method', 'tools/list']);
      assert.equal(out.tools.length, 9, JSON.stringify(out));
      assert.ok(out.tools.some((t) => t.name === 'list_my_notes'));
    });

    it(`${inspector.name}: calls a tool with the caller's key, and without one is refused`, { timeout: STEP_MS }, async () => {
      const mine = await inspect(inspector, f.work.dir, f.server.url, f.sandbox.key, ['--method', 'tools/call', '--tool-name', 'list_my_notes']);
      assert.ok(!mine.isError, JSON.stringify(mine));
      assert.match(mine.content[0].text, /draft note/);
      const none = await inspect(inspector, f.work.dir, f.server.url, '', ['--method', 'tools/call', '--tool-name', 'list_my_notes']);
      assert.equal(none.isError, true, JSON.stringify(none));
      assert.match(none.content[0].text, /HTTP 401/);
    });
  }
});
