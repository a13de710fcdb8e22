// The MCP Inspector v2 command-line client, in each of its protocol eras: one
// run lists the tools, another calls one, each starting the program afresh.
// In the auto and modern eras the inspector opens "subscriptions/listen" as
// soon as it sees that the tool list can change, and it goes on only once the
// program acknowledges that listen; an invocation that takes more than a few
// seconds means that acknowledgement was missing.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { startFakeService } from './fake_service.mjs';
import { API_KEY, QUICK_MS, STEP_MS, TOOL_CASES, TOOL_NAMES, ROUTES, binaryFromArgs } from './scenario.mjs';

const binary = binaryFromArgs();
const require = createRequire(import.meta.url);
const inspectorDir = path.dirname(require.resolve('@modelcontextprotocol/inspector/package.json'));
const launcher = path.join(inspectorDir, 'clients', 'launcher', 'build', 'index.js');

// The inspector keeps a catalog of servers under the home directory; each run
// here gets an empty home of its own so nothing is read from or left in the
// real one.
let home;

// Runs one inspector CLI invocation against the program in `era` and returns
// the method's result from its JSON output, and how long the run took. The run is killed, and the test fails,
// once it has taken QUICK_MS.
function inspect(base, era, methodArgs) {
  const args = [
    launcher,
    '--cli',
    '--protocol-era',
    era,
    '--format',
    'json',
    '-e',
    `LORWICK_BASE=${base}`,
    '-e',
    `LORWICK_KEY=${API_KEY}`,
    binary,
    ...methodArgs,
  ];
  const env = {
    ...process.env,
    HOME: home,
    PATH: `${path.dirname(process.execPath)}${path.delimiter}${process.env.PATH ?? ''}`,
  };
  const started = process.hrtime.bigint();
  return new Promise((resolve, reject) => {
    execFile(process.execPath, args, { env, timeout: QUICK_MS, killSignal: 'SIGKILL', encoding: 'utf8' }, (err, stdout, stderr) => {
      const ms = Number(process.hrtime.bigint() - started) / 1e6;
      if (err?.killed) {
        reject(new Error(`inspector (${era} era) still running after ${QUICK_MS} ms, killed\nstdout:\n${stdout}\nstderr:\n${stderr}`));
        return;
      }
      if (err) {
        reject(new Error(`inspector (${era} era) failed: ${err.message}\nstdout:\n${stdout}\nstderr:\n${stderr}`));
        return;
      }
      try {
        resolve({ out: JSON.parse(stdout).result, ms });
      } catch (e) {
        reject(new Error(`inspector (${era} era) printed no JSON (${e.message}):\n${stdout}\nstderr:\n${stderr}`));
      }
    });
  });
}

describe('inspector v2 CLI', () => {
  let fake;
  before(async () => {
    home = mkdtempSync(path.join(os.tmpdir(), 'lorwick-inspector-'));
    fake = await startFakeService(ROUTES);
  });
  after(async () => {
    await fake?.close();
    if (home) rmSync(home, { recursive: true, force: true });
  });

  // legacy is the control: it never opens a listen, so a fault of the listen
  // shows in the other two eras alone.
  for (const era of ['legacy', 'auto', 'modern']) {
    it(`${era} era: lists the nine tools`, { timeout: STEP_MS }, async () => {
      const { out, ms } = await inspect(fake.base, era, ['--method', 'tools/list']);
      assert.deepEqual(
        out.tools.map((t) => t.name),
        TOOL_NAMES,
      );
      assert.ok(ms < QUICK_MS, `took ${ms} ms`);
    });

    it(`${era} era: calls search_notes`, { timeout: STEP_MS }, async () => {
      const before = fake.requests.length;
      const { out, ms } = await inspect(fake.base, era, [
        '--method',
        'tools/call',
        '--tool-name',
        'search_notes',
        '--tool-arg',
        'query=STA',
      ]);
      assert.ok(!out.isError, JSON.stringify(out));
      assert.deepEqual(out.content, [{ type: 'text', text: TOOL_CASES[0].text }]);
      assert.deepEqual(
        fake.requests.slice(before).map((r) => r.target),
        ['/api/v1/search?format=md&q=STA'],
      );
      assert.ok(ms < QUICK_MS, `took ${ms} ms`);
    });
  }
});
