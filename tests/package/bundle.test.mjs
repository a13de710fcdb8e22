// The MCP bundle in dist/, taken the way a desktop client takes it: unpacked
// and its manifest validated by the MCP bundle CLI, the manifest checked
// against the published manifest schema, its server configuration resolved
// by the bundle library's own resolver (the code that clients use to fill in
// ${__dirname} and ${user_config.*} and to pick the platform's command), and
// the resolved command started against the sandbox for a real session.
//
// Usage: node bundle.test.mjs DIST SANDBOX SCHEMAS
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { readFileSync, statSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { handshake, mcpSession, run, startSandbox, tempDir } from '../guide/helpers.mjs';
import { args, artifact, importPackaging, mcpbCli, packagingModule, stripped } from './common.mjs';

const { dist, sandbox: sandboxBin, schemas } = args();
const bundle = artifact(dist, /^lorwick-mcp-.*-x86_64\.mcpb$/);
const mcpb = (...a) => run(process.execPath, [mcpbCli(), ...a], { timeoutMs: 120_000 });

describe('the MCP bundle', () => {
  let work;
  let unpacked;
  let manifest;
  let sandbox;
  let getMcpConfigForManifest;

  before(async () => {
    work = tempDir('lorwick-bundle-');
    unpacked = path.join(work.dir, 'unpacked');
    const r = await mcpb('unpack', bundle, unpacked);
    assert.equal(r.code, 0, `mcpb unpack failed:\n${r.stdout}${r.stderr}`);
    manifest = JSON.parse(readFileSync(path.join(unpacked, 'manifest.json'), 'utf8'));
    ({ getMcpConfigForManifest } = await importPackaging('@anthropic-ai/mcpb'));
    sandbox = await startSandbox(sandboxBin, work.dir);
  });
  after(async () => {
    await sandbox?.stop();
    work?.remove();
  });

  it('has a manifest that the bundle CLI validates', async () => {
    const r = await mcpb('validate', path.join(unpacked, 'manifest.json'));
    assert.equal(r.code, 0, `mcpb validate failed:\n${r.stdout}${r.stderr}`);
    assert.match(r.stdout + r.stderr, /Manifest schema validation passes/);
  });

  it('has a manifest that the published manifest schema accepts', () => {
    const Ajv2020 = packagingModule('ajv/dist/2020').default;
    const addFormats = packagingModule('ajv-formats').default;
    const ajv = new Ajv2020({ allErrors: true, strict: false });
    addFormats(ajv);
    const schema = JSON.parse(readFileSync(path.join(schemas, 'mcpb.manifest.schema.2025-08-26.json'), 'utf8'));
    const validate = ajv.compile(schema);
    assert.ok(validate(manifest), ajv.errorsText(validate.errors));
    assert.equal(manifest.server.type, 'binary');
    assert.deepEqual([...manifest.compatibility.platforms].sort(), ['linux', 'win32']);
  });

  it('holds the Linux program, executable, and the Windows exe, both stripped', () => {
    const linux = path.join(unpacked, manifest.server.entry_point);
    assert.equal(readFileSync(linux).subarray(0, 4).toString('latin1'), '\x7fELF');
    assert.equal(statSync(linux).mode & 0o111, 0o111, 'the Linux program lost its execute bits');
    assert.ok(stripped(readFileSync(linux)), 'the Linux program is not stripped');
    const exe = readFileSync(path.join(unpacked, 'server', 'lorwick-mcp.exe'));
    assert.equal(exe.subarray(0, 2).toString('latin1'), 'MZ');
    assert.ok(stripped(exe), 'the exe is not stripped');
  });

  // The configuration a client would start, for the given user settings.
  async function resolve(userConfig) {
    const config = await getMcpConfigForManifest({
      manifest,
      extensionPath: unpacked,
      systemDirs: {},
      userConfig,
      pathSeparator: path.sep,
    });
    assert.ok(config, 'the resolver refused the configuration (a required setting missing?)');
    return config;
  }

  function noPlaceholders(config) {
    for (const value of [config.command, ...(config.args ?? []), ...Object.values(config.env ?? {})]) {
      assert.ok(!value.includes('${'), `an unresolved placeholder reaches the program: ${value}`);
    }
  }

  it('resolves with no settings at all to the defaults, with nothing left unresolved', async () => {
    const config = await resolve({});
    noPlaceholders(config);
    assert.equal(config.command, path.join(unpacked, 'server', 'lorwick-mcp'));
    assert.deepEqual(config.args, []);
    // An empty key is "no key" to the program: public reads work.
    assert.deepEqual(config.env, {
      LORWICK_KEY: '',
      LORWICK_BASE: manifest.user_config.base_url.default,
      LORWICK_TIMEOUT: String(manifest.user_config.timeout.default),
      LORWICK_READ_ONLY: 'false',
      LORWICK_TOOLS: '',
    });
    assert.match(config.env.LORWICK_BASE, /^https:\/\/[^/]+$/, 'the default base is a root URL');
  });

  it('picks the exe on Windows', async () => {
    const real = Object.getOwnPropertyDescriptor(process, 'platform');
    Object.defineProperty(process, 'platform', { value: 'win32' });
    let config;
    try {
      config = await resolve({});
    } finally {
      Object.defineProperty(process, 'platform', real);
    }
    assert.equal(config.command, `${unpacked}/server/lorwick-mcp.exe`);
    assert.equal(config.env.LORWICK_KEY, '', 'the override keeps the environment');
  });

  // Starts the resolved command as a client does (its env on top of a bare
  // one), and returns the session with the environment the program really
  // got, read back from /proc.
  async function start(config) {
    noPlaceholders(config);
    const child = spawn(config.command, config.args, { env: { PATH: '/usr/bin:/bin', ...config.env }, stdio: ['pipe', 'pipe', 'pipe'] });
    const session = mcpSession(child);
    const tools = await handshake(session);
    const environ = Object.fromEntries(
      readFileSync(`/proc/${child.pid}/environ`, 'utf8')
        .split('\0')
        .filter(Boolean)
        .map((kv) => [kv.slice(0, kv.indexOf('=')), kv.slice(kv.indexOf('=') + 1)]),
    );
    return { session, tools, environ };
  }

  async function callTool(session, name, toolArgs) {
    const r = await session.request('tools/call', { name, arguments: toolArgs });
    assert.ok(r.result, `tools/call ${name}: ${JSON.stringify(r)}`);
    assert.ok(!r.result.isError, `tools/call ${name} failed: ${r.result.content?.[0]?.text}`);
    return r.result.content[0].text;
  }

  it("runs a session with the user's key and base URL, the timeout left at its default", async () => {
    const config = await resolve({ api_key: sandbox.key, base_url: sandbox.base });
    const { session, tools, environ } = await start(config);
    try {
      assert.deepEqual(tools.sort(), manifest.tools.map((t) => t.name).sort(), 'the manifest lists the tools the program offers');
      assert.equal(environ.LORWICK_KEY, sandbox.key);
      assert.equal(environ.LORWICK_BASE, sandbox.base);
      assert.equal(environ.LORWICK_TIMEOUT, '30');
      // Listing one's own notes needs the key.
      const text = await callTool(session, 'list_my_notes', { status: 'all' });
      assert.match(text, /\|/, `not a table of notes:\n${text}`);
    } finally {
      assert.deepEqual(await session.close(), { code: 0, signal: null });
    }
  });

  it('runs a session without a key: the unset key reaches the program empty, and public search works', async () => {
    const config = await resolve({ base_url: sandbox.base });
    const { session, environ } = await start(config);
    try {
      for (const [name, value] of Object.entries(environ)) {
        assert.ok(!value.includes('${'), `${name} reached the program as ${value}`);
      }
      assert.equal(environ.LORWICK_KEY, '');
      const text = await callTool(session, 'search_notes', { query: 'timing' });
      assert.ok(text.length > 0);
    } finally {
      assert.deepEqual(await session.close(), { code: 0, signal: null });
    }
  });

  // The two tool settings reach the program in forms it takes, and shape the
  // tool list; a wrong name stops the program instead of being ignored.
  const toolSettings = [
    { what: 'read only', settings: { read_only: true }, want: ['get_note', 'get_revisions', 'list_my_notes', 'list_translation_tasks', 'search_notes'] },
    { what: 'a list of tools', settings: { tools: 'get_note, search_notes' }, want: ['get_note', 'search_notes'] },
    { what: 'both', settings: { read_only: true, tools: 'get_note,create_draft' }, want: ['get_note'] },
  ];
  for (const c of toolSettings) {
    it(`offers the tools the settings choose: ${c.what}`, async () => {
      const config = await resolve({ base_url: sandbox.base, ...c.settings });
      const { session, tools } = await start(config);
      try {
        assert.deepEqual(tools.sort(), c.want);
      } finally {
        assert.deepEqual(await session.close(), { code: 0, signal: null });
      }
    });
  }

  it('refuses to start with a tool name that is not a tool', async () => {
    const config = await resolve({ base_url: sandbox.base, tools: 'get_note,serch_notes' });
    noPlaceholders(config);
    const r = await run(config.command, config.args, { env: { PATH: '/usr/bin:/bin', ...config.env }, timeoutMs: 30_000 });
    assert.equal(r.code, 2);
    assert.match(r.stderr, /"serch_notes" is not a tool/);
    assert.equal(r.stdout, '');
  });
});
