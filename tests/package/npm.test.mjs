// The npm packages in dist/, taken the way an agent client's entry takes
// them: published to a private registry on loopback, then started with
// `npx -y @quorvel/lorwick-mcp` from an empty cache, and installed with npm.
// The package that people name picks the platform package by `os` and `cpu`,
// and its command is the native program itself, so no Node process stands
// between the client and the program (npx's own process waits beside it).
//
// Usage: node npm.test.mjs DIST SANDBOX SCHEMAS
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { readFileSync, readdirSync, readlinkSync, realpathSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { handshake, mcpSession, run, startSandbox, tempDir } from '../guide/helpers.mjs';
import { args, buildVersionOf, stripped } from './common.mjs';
import { npmEnv, npmTarballs, startRegistry } from './registry.mjs';

const { dist, sandbox: sandboxBin } = args();
const serverJSON = JSON.parse(readFileSync(path.join(dist, 'server.json'), 'utf8'));
const version = serverJSON.version;
const versionLine = `lorwick-mcp ${buildVersionOf(version)}\n`;

// The package.json inside an npm tarball.
async function manifestOf(tarball) {
  const r = await run('tar', ['-xzOf', tarball, 'package/package.json'], { timeoutMs: 30_000 });
  assert.equal(r.code, 0, r.stderr);
  return JSON.parse(r.stdout);
}

// The processes below `pid`, each with its parent and its program file.
function descendants(pid) {
  const byParent = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    let stat;
    try {
      stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
    } catch {
      continue;
    }
    // pid (comm) state ppid ...: comm may hold spaces and parentheses.
    const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
    if (!byParent.has(ppid)) byParent.set(ppid, []);
    byParent.get(ppid).push(Number(entry));
  }
  const found = [];
  for (let todo = [...(byParent.get(pid) ?? [])]; todo.length > 0; ) {
    const p = todo.shift();
    let exe = '';
    try {
      exe = readlinkSync(`/proc/${p}/exe`);
    } catch {}
    found.push({ pid: p, exe });
    todo.push(...(byParent.get(p) ?? []));
  }
  return found;
}

describe('the npm packages', () => {
  let work;
  let registry;
  let sandbox;
  before(async () => {
    work = tempDir('lorwick-npm-');
    registry = await startRegistry(dist, path.join(work.dir, 'registry'));
    sandbox = await startSandbox(sandboxBin, work.dir);
  });
  after(async () => {
    await sandbox?.stop();
    await registry?.stop();
    work?.remove();
  });

  it('are one package per platform, marked with os and cpu, under the one people name', async () => {
    const manifests = await Promise.all(npmTarballs(dist).map(manifestOf));
    const byName = Object.fromEntries(manifests.map((m) => [m.name, m]));
    assert.deepEqual(Object.keys(byName).sort(), ['@quorvel/lorwick-mcp', '@quorvel/lorwick-mcp-linux-x64', '@quorvel/lorwick-mcp-win32-x64']);
    for (const m of manifests) assert.equal(m.version, version, `${m.name} has the release's version`);
    assert.deepEqual([byName['@quorvel/lorwick-mcp-linux-x64'].os, byName['@quorvel/lorwick-mcp-linux-x64'].cpu], [['linux'], ['x64']]);
    assert.deepEqual([byName['@quorvel/lorwick-mcp-win32-x64'].os, byName['@quorvel/lorwick-mcp-win32-x64'].cpu], [['win32'], ['x64']]);
    const main = byName['@quorvel/lorwick-mcp'];
    assert.deepEqual(main.optionalDependencies, { '@quorvel/lorwick-mcp-linux-x64': version, '@quorvel/lorwick-mcp-win32-x64': version });
    assert.deepEqual(main.bin, { 'lorwick-mcp': 'bin/lorwick-mcp' });
    assert.equal(main.mcpName, serverJSON.name, 'the registry entry and the package name each other');
    const listed = serverJSON.packages.filter((p) => p.registryType === 'npm');
    assert.deepEqual(listed.map((p) => [p.identifier, p.version]), [[main.name, version]]);
  });

  it('hold stripped programs', async () => {
    for (const [tarball, file] of [
      [/linux-x64/, 'package/bin/lorwick-mcp'],
      [/win32-x64/, 'package/bin/lorwick-mcp.exe'],
    ]) {
      const t = npmTarballs(dist).find((n) => tarball.test(path.basename(n)));
      const dir = path.join(work.dir, path.basename(t, '.tgz'));
      const r = await run('sh', ['-c', `mkdir -p '${dir}' && tar -xzf '${t}' -C '${dir}'`], { timeoutMs: 30_000 });
      assert.equal(r.code, 0, r.stderr);
      assert.ok(stripped(readFileSync(path.join(dir, file))), `${file} of ${path.basename(t)} is not stripped`);
    }
  });

  it('npx -y from an empty cache prints the version of the release', async () => {
    const env = npmEnv(registry.url, path.join(work.dir, 'npx-version'));
    const r = await run('npx', ['-y', '@quorvel/lorwick-mcp', '-version'], { env, cwd: env.HOME, timeoutMs: 180_000 });
    assert.equal(r.code, 0, `${r.stderr}\n${registry.log()}`);
    assert.equal(r.stdout, versionLine);
  });

  it('npx -y serves a session with the native program as its own process', async () => {
    const env = npmEnv(registry.url, path.join(work.dir, 'npx-session'), { LORWICK_BASE: sandbox.base, LORWICK_KEY: sandbox.key });
    const child = spawn('npx', ['-y', '@quorvel/lorwick-mcp'], { env, cwd: env.HOME, stdio: ['pipe', 'pipe', 'pipe'] });
    const session = mcpSession(child, 180_000);
    try {
      const tools = await handshake(session);
      assert.equal(tools.length, 9);
      const r = await session.request('tools/call', { name: 'list_my_notes', arguments: { status: 'all' } });
      assert.ok(r.result && !r.result.isError, JSON.stringify(r));

      const below = descendants(child.pid);
      const programs = below.filter((p) => path.basename(p.exe) === 'lorwick-mcp');
      assert.equal(programs.length, 1, `one program below npx: ${JSON.stringify(below)}`);
      assert.equal(readFileSync(programs[0].exe).subarray(0, 4).toString('latin1'), '\x7fELF', 'the command is the native program');
      const nodes = below.filter((p) => path.basename(p.exe).startsWith('node'));
      assert.deepEqual(nodes, [], 'no Node process between npx and the program');
    } finally {
      assert.deepEqual(await session.close(), { code: 0, signal: null });
    }
  });

  // The install step puts the program in place of the launcher; where it
  // could not run, the launcher starts the program instead.
  const installs = [
    { what: 'with its install step', flags: [], native: true },
    { what: 'without install scripts, through the launcher', flags: ['--ignore-scripts'], native: false },
  ];
  for (const c of installs) {
    it(`npm install -g ${c.what} gives a lorwick-mcp command that serves a session`, async () => {
      const dir = path.join(work.dir, `global-${c.native}`);
      const env = npmEnv(registry.url, dir);
      const prefix = path.join(dir, 'prefix');
      const installed = await run('npm', ['install', '-g', '--prefix', prefix, ...c.flags, '@quorvel/lorwick-mcp'], { env, timeoutMs: 180_000 });
      assert.equal(installed.code, 0, installed.stderr);
      const command = path.join(prefix, 'bin', 'lorwick-mcp');
      const head = readFileSync(realpathSync(command)).subarray(0, 4).toString('latin1');
      assert.equal(head === '\x7fELF', c.native, `the command starts with ${JSON.stringify(head)}`);
      const r = await run(command, ['-version'], { env, timeoutMs: 30_000 });
      assert.equal(r.code, 0, r.stderr);
      assert.equal(r.stdout, versionLine);

      // A session through the command: the launcher hands the streams over.
      const child = spawn(command, [], { env: { ...env, LORWICK_BASE: sandbox.base, LORWICK_KEY: sandbox.key }, stdio: ['pipe', 'pipe', 'pipe'] });
      const session = mcpSession(child, 60_000);
      try {
        assert.equal((await handshake(session)).length, 9);
        const call = await session.request('tools/call', { name: 'get_note', arguments: { note: '1' } });
        assert.match(call.result?.content?.[0]?.text ?? '', /^# Static timing analysis basics/, JSON.stringify(call));
      } finally {
        assert.deepEqual(await session.close(), { code: 0, signal: null });
      }
    });
  }
});
