// The wiring guide's command lines, run as written with the real command-line
// agent clients (Claude Code, Gemini CLI, Qwen Code, Codex, opencode, Kilo and
// GitHub Copilot CLI from npm, pinned in this folder's lockfile), against a
// seeded sandbox knowledge base.
//
// For each example the test takes the marked lines out of mcp/README.md and
// puts in the program's path, the sandbox's key and its base URL where the
// guide has /usr/bin/lorwick-mcp, lwk_your_key_here and
// https://kb.internal.example. It runs them with a fresh HOME, so the clients
// write their configuration there, then runs the guide's own `mcp list` line
// and expects the guide's own "connected" line. The program's path leads to a
// small script that notes the environment the client gave the program and
// then runs it, so the test also checks which LORWICK_* values arrived (the
// guide's claims about entries and the shell's environment), and that they
// pass the program's self-test against the sandbox. A client without a
// command that adds the server gets the guide's file instead; one whose
// `mcp list` does not start the server (Codex, Copilot CLI) is checked by
// what it shows and what it wrote.
//
// No client needs a model or a login for this. Their
// update checks and telemetry are switched off through their documented
// environment variables and settings; CTest also runs this file in a network
// namespace of its own with only loopback (loopback_only.sh).
//
// Usage: node clients.test.mjs PROGRAM SANDBOX GUIDE
import assert from 'node:assert/strict';
import { chmodSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { clientTestSetup, run, sandboxAndService, startSandbox, tempDir } from './helpers.mjs';

const { program, sandboxBin, example, clientPath } = clientTestSetup('clients.test.mjs');
const STEP_MS = 180_000;

// The guide's placeholders and what stands for them in this run.
function fill(text, { programPath, key, base }) {
  return text
    .replaceAll('/usr/bin/lorwick-mcp', programPath)
    .replaceAll('lwk_your_key_here', key)
    .replaceAll('https://kb.internal.example', base);
}

// The environment a person's shell would have, with the clients' update
// checks and telemetry off, plus `extra` (LORWICK_* variables of the shell).
function clientEnv(home, extra) {
  return {
    PATH: clientPath,
    HOME: home,
    LANG: 'C.UTF-8',
    NO_COLOR: '1',
    // Claude Code
    DISABLE_AUTOUPDATER: '1',
    DISABLE_TELEMETRY: '1',
    DISABLE_ERROR_REPORTING: '1',
    CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1',
    // Gemini CLI (it also re-starts itself with a larger heap unless told not to)
    GEMINI_TELEMETRY_ENABLED: 'false',
    GEMINI_CLI_NO_RELAUNCH: 'true',
    // GitHub Copilot CLI, opencode and Kilo
    COPILOT_AUTO_UPDATE: 'false',
    OPENCODE_DISABLE_AUTOUPDATE: '1',
    KILO_DISABLE_AUTOUPDATE: '1',
    ...extra,
  };
}

// Terminal colour and style sequences, which some clients print whatever
// NO_COLOR says.
const stripStyles = (text) => text.replaceAll(/\x1b\[[0-9;]*m/g, '');

// Each line of a guide example, through sh as a person's shell would run it.
async function runLines(text, opts) {
  const outputs = [];
  for (const line of text.split('\n').filter((l) => l.trim())) {
    const r = await run('sh', ['-c', line], { ...opts, timeoutMs: STEP_MS });
    assert.equal(r.code, 0, `the guide's line failed: ${line}\nstdout:\n${r.stdout}\nstderr:\n${r.stderr}`);
    outputs.push(r.stdout + r.stderr);
  }
  return stripStyles(outputs.join(''));
}

describe("the wiring guide's command lines", () => {
  let work;
  let sandbox;
  before(async () => {
    work = tempDir('lorwick-guide-');
    sandbox = await startSandbox(sandboxBin, work.dir);
  });
  after(async () => {
    await sandbox?.stop();
    work?.remove();
  });

  // One fresh HOME per case, with a script in the program's place that notes
  // its environment and runs the program.
  function caseHome(name) {
    const home = path.join(work.dir, name);
    const notes = path.join(home, 'started');
    mkdirSync(notes, { recursive: true });
    const programPath = path.join(home, 'lorwick-mcp');
    writeFileSync(programPath, `#!/bin/sh\nenv > '${notes}/env.'$$\nexec '${program}' "$@"\n`);
    chmodSync(programPath, 0o755);
    return { home, programPath, notes };
  }

  // The LORWICK_* variables of every start of the program in this case.
  function startsOf(notes) {
    const files = readdirSync(notes);
    assert.ok(files.length > 0, 'the client never started the program');
    return files.map((f) => {
      const vars = {};
      for (const line of readFileSync(path.join(notes, f), 'utf8').split('\n')) {
        const eq = line.indexOf('=');
        if (line.startsWith('LORWICK_') && eq > 0) vars[line.slice(0, eq)] = line.slice(eq + 1);
      }
      return vars;
    });
  }

  // The program, started with what the client gave it, passes its self-test
  // against the sandbox: the key and the base URL work.
  async function selftestWith(vars) {
    const r = await run(program, ['-selftest'], { env: { PATH: '/usr/bin:/bin', ...vars }, timeoutMs: 60_000 });
    assert.equal(r.code, 0, `-selftest with ${Object.keys(vars).join(', ')} failed:\n${r.stderr}`);
    assert.match(r.stderr, /all good/);
  }

  const cases = [
    {
      name: 'Claude Code, key in the entry, base from the shell',
      add: 'claude-add',
      list: 'claude-list',
      connected: 'claude-connected',
      shell: (s) => ({ LORWICK_KEY: 'lwk_shell_value_that_the_entry_overrides', LORWICK_BASE: s.base }),
    },
    {
      name: 'Claude Code, key and base in the entry',
      add: 'claude-add-base',
      list: 'claude-list',
      connected: 'claude-connected',
      shell: () => ({}),
    },
    {
      name: 'Claude Code, key from the shell',
      add: 'claude-add-shell',
      list: 'claude-list',
      connected: 'claude-connected',
      shell: (s) => ({ LORWICK_KEY: s.key, LORWICK_BASE: s.base }),
    },
    {
      // A project entry, approved the way Claude Code records the approval
      // it asks for on the next start (enabledMcpjsonServers); the project
      // here is the home folder, which Claude Code trusts.
      name: 'Claude Code, project scope, key filled in from the environment',
      add: 'claude-add-project',
      list: 'claude-list',
      connected: 'claude-connected',
      shell: (s) => ({ LORWICK_KEY: s.key, LORWICK_BASE: s.base }),
      approve: (home) => {
        mkdirSync(path.join(home, '.claude'), { recursive: true });
        writeFileSync(path.join(home, '.claude', 'settings.local.json'), JSON.stringify({ enabledMcpjsonServers: ['quorvel'] }));
      },
    },
    {
      name: 'Gemini CLI, key in the entry, base from the shell',
      add: 'gemini-add',
      list: 'gemini-list',
      connected: 'gemini-connected',
      shell: (s) => ({ LORWICK_KEY: 'lwk_shell_value_that_the_entry_overrides', LORWICK_BASE: s.base }),
      project: true,
    },
    {
      name: 'Gemini CLI, key filled in from the environment',
      add: 'gemini-add-shell',
      list: 'gemini-list',
      connected: 'gemini-connected',
      shell: (s) => ({ LORWICK_KEY: s.key, LORWICK_BASE: s.base }),
      project: true,
    },
    {
      name: 'Qwen Code, key in the entry, base from the shell',
      add: 'qwen-add',
      list: 'qwen-list',
      connected: 'qwen-connected',
      shell: (s) => ({ LORWICK_KEY: 'lwk_shell_value_that_the_entry_overrides', LORWICK_BASE: s.base }),
      project: true,
    },
    {
      name: "opencode, the guide's file, base from the shell",
      file: { example: 'opencode-config', path: '.config/opencode/opencode.json' },
      list: 'opencode-list',
      connected: 'opencode-connected',
      shell: (s) => ({ LORWICK_KEY: 'lwk_shell_value_that_the_entry_overrides', LORWICK_BASE: s.base }),
    },
    {
      name: "Kilo, the guide's file, base from the shell",
      file: { example: 'kilo-config', path: '.config/kilo/kilo.jsonc' },
      list: 'kilo-list',
      connected: 'kilo-connected',
      shell: (s) => ({ LORWICK_KEY: 'lwk_shell_value_that_the_entry_overrides', LORWICK_BASE: s.base }),
    },
    {
      // `codex mcp get` shows the entry without starting the server; what
      // `codex mcp add` wrote is the guide's hand-written form.
      name: 'Codex, key in the entry',
      add: 'codex-add',
      list: 'codex-get',
      connected: 'codex-shown',
      shell: () => ({}),
      writes: { example: 'codex-toml', path: '.codex/config.toml' },
    },
    {
      name: 'GitHub Copilot CLI, key in the entry',
      add: 'copilot-add',
      list: 'copilot-list',
      connected: 'copilot-listed',
      shell: () => ({}),
      writes: { path: '.copilot/mcp-config.json', json: (v) => v.mcpServers.quorvel, want: (values) => ({ command: values.programPath, env: { LORWICK_KEY: values.key } }) },
    },
  ];

  // The guide's way of trying the program by hand: both answers arrive, the
  // tool call's too, because standard input stays open long enough.
  it('the by-hand session answers the tool call', async () => {
    const line = fill(example('by-hand'), { programPath: program, key: sandbox.key, base: sandbox.base });
    const r = await run('sh', ['-c', line], { env: { PATH: '/usr/bin:/bin', LORWICK_BASE: sandbox.base }, timeoutMs: 60_000 });
    assert.equal(r.code, 0, r.stderr);
    const answers = r.stdout.trim().split('\n').map((l) => JSON.parse(l));
    assert.deepEqual(answers.map((a) => a.id), [1, 2], r.stdout);
    assert.equal(answers[1].result?.isError, undefined, r.stdout);
    assert.match(answers[1].result.content[0].text, /Static timing analysis/);
  });

  for (const c of cases) {
    it(c.name, { timeout: 4 * STEP_MS }, async () => {
      const { home, programPath, notes } = caseHome(c.add ?? c.file.example);
      // Gemini CLI's usage statistics and update checks are settings.
      mkdirSync(path.join(home, '.gemini'), { recursive: true });
      writeFileSync(
        path.join(home, '.gemini', 'settings.json'),
        JSON.stringify({ privacy: { usageStatisticsEnabled: false }, general: { enableAutoUpdate: false, enableAutoUpdateNotification: false } }),
      );
      const cwd = c.project ? path.join(home, 'project') : home;
      mkdirSync(cwd, { recursive: true });
      const values = { programPath, key: sandbox.key, base: sandbox.base };
      const env = clientEnv(home, c.shell(sandbox));

      if (c.file) {
        mkdirSync(path.dirname(path.join(home, c.file.path)), { recursive: true });
        writeFileSync(path.join(home, c.file.path), fill(example(c.file.example), values));
      } else {
        await runLines(fill(example(c.add), values), { cwd, env });
      }
      c.approve?.(home);
      const listed = await runLines(fill(example(c.list), values), { cwd, env });

      const want = fill(example(c.connected), values);
      assert.ok(
        listed.split('\n').some((l) => l.trimEnd() === want),
        `the client did not report the server as the guide says ("${want}"):\n${listed}`,
      );
      if (c.writes) {
        const written = readFileSync(path.join(home, c.writes.path), 'utf8');
        if (c.writes.example) {
          assert.equal(written.trim(), fill(example(c.writes.example), values).trim(), `${c.writes.path} is not the guide's form`);
        } else {
          const entry = c.writes.json(JSON.parse(written));
          const want = c.writes.want(values);
          assert.deepEqual({ command: entry.command, env: entry.env }, want, `the entry in ${c.writes.path}`);
        }
        return;
      }
      for (const vars of startsOf(notes)) {
        assert.equal(vars.LORWICK_KEY, sandbox.key, 'LORWICK_KEY as the program got it');
        assert.equal(vars.LORWICK_BASE, sandbox.base, 'LORWICK_BASE as the program got it');
        await selftestWith(vars);
      }
    });
  }
});

// The guide's lines for the shared service over HTTP: the program serves
// HTTP on a free loopback port (LORWICK_HTTP) with the sandbox behind it, and
// the guide's URL and key stand for its address and the sandbox's key. The
// client must report it connected as the guide says, and every request it
// sent must have carried a key: the service's access records name none that
// came without one.
describe("the wiring guide's lines for the service over HTTP", () => {
  const f = sandboxAndService(program, sandboxBin, 'lorwick-guide-http-');

  const cases = [
    { name: 'Claude Code', add: 'claude-add-http', list: 'claude-list', connected: 'claude-connected-http', project: false },
    { name: 'Gemini CLI', add: 'gemini-add-http', list: 'gemini-list', connected: 'gemini-connected-http', project: true },
  ];
  const fillHttp = (text) =>
    text.replaceAll('https://mcp.internal.example/mcp', f.server.url).replaceAll('lwk_your_key_here', f.sandbox.key);

  for (const c of cases) {
    it(c.name, { timeout: 4 * STEP_MS }, async () => {
      const home = path.join(f.work.dir, c.add);
      mkdirSync(path.join(home, '.gemini'), { recursive: true });
      writeFileSync(
        path.join(home, '.gemini', 'settings.json'),
        JSON.stringify({ privacy: { usageStatisticsEnabled: false }, general: { enableAutoUpdate: false, enableAutoUpdateNotification: false } }),
      );
      const cwd = c.project ? path.join(home, 'project') : home;
      mkdirSync(cwd, { recursive: true });
      const env = clientEnv(home, {});
      const seen = f.server.records().length;

      await runLines(fillHttp(example(c.add)), { cwd, env });
      const listed = await runLines(fillHttp(example(c.list)), { cwd, env });

      const want = fillHttp(example(c.connected));
      assert.ok(
        listed.split('\n').some((l) => l.trimEnd() === want),
        `the client did not report the server as the guide says ("${want}"):\n${listed}`,
      );
      const records = f.server.records().slice(seen).filter((r) => r.includes(' path=/mcp '));
      assert.ok(records.length > 0, `the client sent nothing to /mcp:\n${f.server.stderr()}`);
      assert.deepEqual(records.filter((r) => / key=none\b/.test(r)), [], 'requests without the key');
    });
  }
});
