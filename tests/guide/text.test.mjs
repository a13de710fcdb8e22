// The wiring guide's configuration texts that no local client can run: every
// JSON entry parses and names only the program's own variables, the VS Code
// command line and install link and the Cursor install link decode to the
// entry they claim, and the default base URL is the one the build uses.
//
// Usage: node text.test.mjs GUIDE CMAKELISTS
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { describe, it } from 'node:test';

import { guideExamples } from './helpers.mjs';

const [guidePath, cmakeLists] = process.argv.slice(2);
if (!guidePath || !cmakeLists) throw new Error('usage: node text.test.mjs GUIDE CMAKELISTS');
const guide = readFileSync(guidePath, 'utf8');
const examples = guideExamples(guide);
const VARIABLES = ['LORWICK_BASE', 'LORWICK_DEBUG', 'LORWICK_KEY', 'LORWICK_READ_ONLY', 'LORWICK_TIMEOUT', 'LORWICK_TOOLS'];

function example(id) {
  const text = examples.get(id);
  assert.ok(text !== undefined, `mcp/README.md has no example marked "guide-test: ${id}"`);
  return text;
}

// Every object of the program's variables anywhere inside a parsed JSON
// value: `env`, or `environment` in the opencode form.
function envsOf(value, found = []) {
  if (value && typeof value === 'object') {
    for (const [k, v] of Object.entries(value)) {
      if (k === 'env' || k === 'environment') found.push(v);
      envsOf(v, found);
    }
  }
  return found;
}

// Every entry that runs mcp-remote, the relay for stdio-only clients,
// anywhere inside a parsed JSON value.
function relaysOf(value, found = []) {
  if (value && typeof value === 'object') {
    if (value.command === 'npx' && Array.isArray(value.args) && value.args[0] === 'mcp-remote') found.push(value);
    for (const v of Object.values(value)) relaysOf(v, found);
  }
  return found;
}

// A relay's variables are its own: the one its Authorization header names
// holds a bearer token, and its URL is a service's /mcp.
function checkRelay(entry, block) {
  const [, url, flag, header, ...rest] = entry.args;
  assert.match(url, /^https:\/\/[^/]+\/mcp$/, `the relay's URL in:\n${block}`);
  assert.equal(flag, '--header', block);
  assert.deepEqual(rest, [], block);
  const m = /^Authorization:\$\{(\w+)\}$/.exec(header);
  assert.ok(m, `the relay's header is not Authorization:\${VAR}:\n${block}`);
  assert.match(entry.env?.[m[1]] ?? '', /^Bearer lwk_/, `${m[1]} is not a bearer token in:\n${block}`);
}

// Whether a parsed JSON value holds a server entry (a `command`) anywhere.
function hasCommand(value) {
  return !!value && typeof value === 'object' && Object.entries(value).some(([k, v]) => k === 'command' || hasCommand(v));
}

function checkEntry(entry, what) {
  assert.equal(entry.command, '/usr/bin/lorwick-mcp', `${what}: the command`);
  assert.deepEqual(entry.args ?? [], [], `${what}: the program takes no arguments`);
  for (const name of Object.keys(entry.env ?? {})) assert.ok(VARIABLES.includes(name), `${what}: ${name} is not a variable the program reads`);
}

describe("the wiring guide's configuration texts", () => {
  it('every JSON block parses and sets only the variables the program reads (a relay, its own)', () => {
    const blocks = [...guide.matchAll(/```json\n([\s\S]*?)\n```/g)].map((m) => m[1]);
    assert.ok(blocks.length >= 5, `only ${blocks.length} JSON blocks`);
    for (const block of blocks) {
      // A fragment such as "env": {...} is shown as it sits inside an entry.
      const text = block.trimStart().startsWith('"') ? `{${block}}` : block;
      let value;
      assert.doesNotThrow(() => (value = JSON.parse(text)), `not JSON:\n${block}`);
      const relays = relaysOf(value);
      for (const relay of relays) checkRelay(relay, block);
      const envs = envsOf(value).filter((env) => !relays.some((r) => r.env === env));
      // A client's own settings (no server entry in them) need no variables.
      if (!hasCommand(value) && !text.includes('"env"')) continue;
      assert.ok(envs.length + relays.length > 0, `a JSON block without env:\n${block}`);
      for (const env of envs) {
        for (const name of Object.keys(env)) assert.ok(VARIABLES.includes(name), `${name} in:\n${block}`);
      }
    }
  });

  it("VS Code's command line and install link name the same entry", () => {
    const line = example('vscode-add');
    const m = /^code --add-mcp '(\{.*\})'$/.exec(line);
    assert.ok(m, `not a code --add-mcp line with single-quoted JSON: ${line}`);
    const added = JSON.parse(m[1]);
    assert.equal(added.name, 'quorvel');
    assert.equal(added.type, 'stdio');
    checkEntry(added, 'code --add-mcp');

    const link = example('vscode-link');
    const prefix = 'vscode:mcp/install?';
    assert.ok(link.startsWith(prefix), link);
    const linked = JSON.parse(decodeURIComponent(link.slice(prefix.length)));
    const { env, ...withoutKey } = added;
    assert.deepEqual(linked, withoutKey, 'the link is the command line\'s entry without the key');
    assert.ok(env.LORWICK_KEY, 'the command line shows where the key goes');
  });

  it("Cursor's install link decodes to the entry", () => {
    const url = new URL(example('cursor-link'));
    assert.equal(url.protocol, 'cursor:');
    assert.equal(url.host, 'anysphere.cursor-deeplink');
    assert.equal(url.pathname, '/mcp/install');
    assert.equal(url.searchParams.get('name'), 'quorvel');
    const config = JSON.parse(Buffer.from(url.searchParams.get('config'), 'base64').toString('utf8'));
    checkEntry(config, 'the Cursor link');
  });

  it('names the default base URL the build uses, and every variable the program reads', () => {
    const base = /set\(LORWICK_DEFAULT_BASE "([^"]+)"/.exec(readFileSync(cmakeLists, 'utf8'))?.[1];
    assert.ok(base, 'LORWICK_DEFAULT_BASE in CMakeLists.txt');
    const row = guide.split('\n').find((l) => l.startsWith('| `LORWICK_BASE` |'));
    assert.ok(row, 'the configuration table has a LORWICK_BASE row');
    assert.ok(row.includes(`\`${base}\``), `the LORWICK_BASE row does not name ${base}: ${row}`);
    for (const name of VARIABLES) assert.ok(guide.includes(`| \`${name}\` |`), `the configuration table lacks ${name}`);
  });
});
