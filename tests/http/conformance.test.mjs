// The MCP conformance suite (npm, pinned in this folder's lockfile) against
// the program's HTTP endpoint, with the sandbox behind it. Every server
// scenario the suite lists runs and must pass, except those named in
// not_applicable.json, each with the reason it cannot apply to this server;
// a name there that the suite no longer lists fails the run, so the list
// stays true when the suite is updated.
//
// Usage: node conformance.test.mjs PROGRAM SANDBOX
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';

import { run, sandboxAndService } from './helpers.mjs';

const [program, sandboxBin] = process.argv.slice(2);
if (!program || !sandboxBin) throw new Error('usage: node conformance.test.mjs PROGRAM SANDBOX');
const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(import.meta.url);
const cli = path.join(path.dirname(require.resolve('@modelcontextprotocol/conformance/package.json')), 'dist', 'index.js');
const notApplicable = JSON.parse(readFileSync(path.join(here, 'not_applicable.json'), 'utf8'));
const SCENARIO_MS = 120_000;

function conformance(args, opts = {}) {
  return run(process.execPath, [cli, ...args], { timeoutMs: SCENARIO_MS, ...opts });
}

// The suite's server scenarios, by name, from its own list.
const listed = await conformance(['list', '--server']);
assert.equal(listed.code, 0, listed.stderr);
const scenarios = [...listed.stdout.matchAll(/^\s*-\s+(\S+)/gm)].map((m) => m[1]);
assert.ok(scenarios.length > 10, `the suite lists no server scenarios:\n${listed.stdout}`);

describe('the MCP conformance suite', () => {
  const f = sandboxAndService(program, sandboxBin, 'lorwick-conformance-');

  it('lists only scenarios the suite has as not applicable, each with a reason', () => {
    for (const [name, reason] of Object.entries(notApplicable)) {
      assert.ok(scenarios.includes(name), `not_applicable.json names ${name}, which the suite does not list`);
      assert.ok(typeof reason === 'string' && reason.length > 20, `${name} has no reason`);
    }
  });

  for (const name of scenarios.filter((s) => !(s in notApplicable))) {
    it(name, { timeout: SCENARIO_MS + 10_000 }, async () => {
      const out = path.join(f.work.dir, 'results', name);
      const r = await conformance(['server', '--url', f.server.url, '--scenario', name, '-o', out], { cwd: f.work.dir });
      const dirs = readdirSync(out);
      assert.equal(dirs.length, 1, `results of ${name}: ${dirs.join(', ')}\n${r.stdout}\n${r.stderr}`);
      const checks = JSON.parse(readFileSync(path.join(out, dirs[0], 'checks.json'), 'utf8'));
      assert.ok(checks.length > 0, `${name} made no check:\n${r.stdout}`);
      const failed = checks.filter((c) => c.status === 'FAILURE');
      assert.deepEqual(
        failed.map((c) => `${c.id}: ${c.errorMessage}`),
        [],
        `${r.stdout}\n${JSON.stringify(failed, null, 2)}\nserver:\n${f.server.stderr()}`,
      );
      assert.equal(r.code, 0, `${r.stdout}\n${r.stderr}`);
    });
  }
});
