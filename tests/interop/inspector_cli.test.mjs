// The MCP Inspector's command-line mode: one run lists the tools, another
// calls one, each starting the program afresh.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { createRequire } from 'node:module';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { startFakeService } from './fake_service.mjs';
import { API_KEY, ROUTES, STEP_MS, TOOL_CASES, TOOL_NAMES, binaryFromArgs } from './scenario.mjs';

const binary = binaryFromArgs();
const require = createRequire(import.meta.url);
const cli = path.join(path.dirname(require.resolve('@modelcontextprotocol/inspector-cli/package.json')), 'build', 'cli.js');

// Runs the inspector in CLI mode against the program and returns its parsed
// JSON output. The inspector starts its helpers with "node" from PATH, so the
// directory of the Node.js running this test goes first. It also looks for its
// own package.json at "../package.json" from the working directory, so it runs
// from its build folder.
function inspect(base, methodArgs) {
  const args = [cli, '--cli', '-e', `LORWICK_BASE=${base}`, '-e', `LORWICK_KEY=${API_KEY}`, binary, ...methodArgs];
  const env = { ...process.env, PATH: `${path.dirname(process.execPath)}${path.delimiter}${process.env.PATH ?? ''}` };
  return new Promise((resolve, reject) => {
    execFile(process.execPath, args, { cwd: path.dirname(cli), env, timeout: STEP_MS - 5_000, encoding: 'utf8' }, (err, stdout, stderr) => {
      if (err) {
        reject(new Error(`inspector failed: ${err.message}\nstdout:\n${stdout}\nstderr:\n${stderr}`));
        return;
      }
      try {
        resolve(JSON.parse(stdout));
      } catch (e) {
        reject(new Error(`inspector printed no JSON (${e.message}):\n${stdout}\nstderr:\n${stderr}`));
      }
    });
  });
}

describe('inspector CLI mode', () => {
  let fake;
  before(async () => {
    fake = await startFakeService(ROUTES);
  });
  after(async () => {
    await fake?.close();
  });

  it('lists the nine tools', { timeout: STEP_MS }, async () => {
    const out = await inspect(fake.base, ['--method', 'tools/list']);
    assert.deepEqual(
      out.tools.map((t) => t.name),
      TOOL_NAMES,
    );
  });

  it('calls search_notes', { timeout: STEP_MS }, async () => {
    const before = fake.requests.length;
    const out = await inspect(fake.base, ['--method', 'tools/call', '--tool-name', 'search_notes', '--tool-arg', 'query=STA']);
    assert.ok(!out.isError, JSON.stringify(out));
    assert.deepEqual(out.content, [{ type: 'text', text: TOOL_CASES[0].text }]);
    const sent = fake.requests.slice(before);
    assert.deepEqual(
      sent.map((r) => r.target),
      ['/api/v1/search?format=md&q=STA'],
    );
  });
});
