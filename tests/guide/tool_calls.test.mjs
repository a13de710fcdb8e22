// Each command-line agent client calling a tool of the program, the way the
// wiring guide sets it up, with no person there to answer (print, headless
// or exec mode): the guide's lines for adding the server and for allowing
// its tools, and a stand-in for the client's model on loopback
// (stand_in_model.mjs) that answers with a call of `get_note` (a reading
// tool) or `create_draft` (a writing one). A call counts when the tool's
// answer from the sandbox comes back to the model; the cases without the
// allowance show that the guide's line is what lets it through.
//
// How each client is pointed at the stand-in (base URL and key variables,
// provider settings) is this test's own business and not in the guide. Every
// case has a fresh HOME. CTest runs this file in a network namespace with
// only loopback (loopback_only.sh), the sandbox and the stand-in with it.
//
// Usage: node tool_calls.test.mjs PROGRAM SANDBOX GUIDE
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { clientTestSetup, run, startSandbox, tempDir } from './helpers.mjs';
import { startStandInModel } from './stand_in_model.mjs';

const { program, sandboxBin, example, clientPath } = clientTestSetup('tool_calls.test.mjs');
const STEP_MS = 180_000;

// The two calls the stand-in makes, and what the sandbox's answer to each
// holds.
const TOOLS = {
  read: { tool: 'get_note', args: { note: '1' }, answer: '# Static timing analysis basics' },
  write: { tool: 'create_draft', args: { title: 'Learned today', markdown: '## Setup\n\nChecked.' }, answer: 'Created draft' },
};

function write(file, text) {
  mkdirSync(path.dirname(file), { recursive: true });
  writeFileSync(file, text);
}

// The cases share only the sandbox, and most of each one's time is a client
// starting up, so a few run at once.
describe('each client calls a tool as the guide sets it up', { concurrency: 4 }, () => {
  let work;
  let sandbox;
  before(async () => {
    work = tempDir('lorwick-tool-calls-');
    sandbox = await startSandbox(sandboxBin, work.dir);
  });
  after(async () => {
    await sandbox?.stop();
    work?.remove();
  });

  // The guide's placeholders and what stands for them in this run.
  const fill = (text) =>
    text.replaceAll('/usr/bin/lorwick-mcp', program).replaceAll('lwk_your_key_here', sandbox.key).replaceAll('https://kb.internal.example', sandbox.base);

  // Per client: how it reaches the stand-in, as settings files under `home`
  // and variables. `model` is the stand-in's root URL.
  const clients = {
    claude: (home, model) => ({ ANTHROPIC_BASE_URL: model, ANTHROPIC_API_KEY: 'stand-in', ENABLE_TOOL_SEARCH: 'false', DISABLE_AUTOUPDATER: '1', DISABLE_TELEMETRY: '1', CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1' }),
    gemini: (home, model) => {
      write(path.join(home, '.gemini', 'settings.json'), JSON.stringify({ security: { auth: { selectedType: 'gemini-api-key' } }, privacy: { usageStatisticsEnabled: false }, general: { enableAutoUpdate: false } }));
      // A fixed model, so that no request goes to choose one first.
      return { GEMINI_MODEL: 'gemini-2.5-flash', GOOGLE_GEMINI_BASE_URL: model, GEMINI_API_KEY: 'stand-in', GEMINI_CLI_TRUST_WORKSPACE: 'true', GEMINI_TELEMETRY_ENABLED: 'false', GEMINI_CLI_NO_RELAUNCH: 'true' };
    },
    qwen: (home, model) => {
      write(path.join(home, '.qwen', 'settings.json'), JSON.stringify({ security: { auth: { selectedType: 'openai' } }, privacy: { usageStatisticsEnabled: false } }));
      return { OPENAI_BASE_URL: `${model}/v1`, OPENAI_API_KEY: 'stand-in', OPENAI_MODEL: 'stand-in' };
    },
    codex: (home, model) => {
      // `codex mcp add` adds its entry to this file.
      write(
        path.join(home, '.codex', 'config.toml'),
        ['model = "stand-in"', 'model_provider = "stand_in"', '[model_providers.stand_in]', 'name = "stand-in"', `base_url = "${model}/v1"`, 'wire_api = "responses"', 'env_key = "STAND_IN_KEY"', ''].join('\n'),
      );
      return { STAND_IN_KEY: 'stand-in' };
    },
    copilot: (home, model) => ({ COPILOT_OFFLINE: 'true', COPILOT_AUTO_UPDATE: 'false', COPILOT_PROVIDER_BASE_URL: `${model}/v1`, COPILOT_PROVIDER_API_KEY: 'stand-in', COPILOT_MODEL: 'stand-in' }),
    opencode: () => ({ OPENCODE_DISABLE_AUTOUPDATE: '1' }),
    kilo: () => ({ KILO_DISABLE_AUTOUPDATE: '1' }),
    cn: () => ({}),
  };

  // opencode and Kilo: the guide's file with a provider for the stand-in.
  const openCodeFile = (id, file) => (home, model) => {
    const config = JSON.parse(fill(example(id)));
    config.provider = { stand_in: { npm: '@ai-sdk/openai-compatible', name: 'stand-in', options: { baseURL: `${model}/v1`, apiKey: 'stand-in' }, models: { 'stand-in': { name: 'stand-in', tool_call: true } } } };
    config.model = 'stand_in/stand-in';
    write(path.join(home, file), JSON.stringify(config, null, 2));
  };

  // Continue's configuration file: a model for the stand-in, then `more`.
  const continueFile = (home, model, more) =>
    write(
      path.join(home, '.continue', 'config.yaml'),
      ['name: stand-in', 'version: 0.0.1', 'schema: v1', 'models:', '  - name: stand-in', '    provider: openai', '    model: stand-in', `    apiBase: ${model}/v1`, '    apiKey: stand-in', '    roles: [chat]', more, ''].join('\n'),
    );

  const cases = [
    { name: 'Claude Code, print mode with the guide\'s --allowedTools', client: 'claude', add: ['claude-add'], run: example('claude-print'), tools: 'read', called: true },
    { name: 'Claude Code, print mode without it', client: 'claude', add: ['claude-add'], run: 'claude -p "What does Quorvel note 1 say?"', tools: 'read', called: false },
    {
      name: "Claude Code, print mode with the guide's permission setting, a writing tool",
      client: 'claude',
      add: ['claude-add'],
      files: (home) => write(path.join(home, '.claude', 'settings.json'), example('claude-settings')),
      run: 'claude -p "Record what you learned in a Quorvel draft"',
      tools: 'write',
      called: true,
    },
    { name: "Gemini CLI, headless, the server added with the guide's --trust, a writing tool", client: 'gemini', add: ['gemini-add-trust'], run: 'gemini -p "Record what you learned in a Quorvel draft"', tools: 'write', called: true },
    { name: 'Gemini CLI, headless, the server not trusted', client: 'gemini', add: ['gemini-add'], run: 'gemini -p "What does Quorvel note 1 say?"', tools: 'read', called: false },
    { name: "Qwen Code, headless with the guide's --allowed-tools", client: 'qwen', add: ['qwen-add'], run: example('qwen-print'), tools: 'read', called: true },
    { name: 'Qwen Code, headless without it', client: 'qwen', add: ['qwen-add'], run: 'qwen -p "What does Quorvel note 1 say?"', tools: 'read', called: false },
    { name: 'Codex, exec, a reading tool', client: 'codex', add: ['codex-add-base'], run: 'codex exec "What does Quorvel note 1 say?"', tools: 'read', called: true },
    { name: 'Codex, exec, a writing tool without approval', client: 'codex', add: ['codex-add-base'], run: 'codex exec "Record what you learned in a Quorvel draft"', tools: 'write', called: false },
    { name: "Codex, exec, a writing tool with the guide's approval", client: 'codex', add: ['codex-add-base'], run: example('codex-exec'), tools: 'write', called: true },
    { name: 'GitHub Copilot CLI, print mode, a reading tool', client: 'copilot', add: ['copilot-add'], run: 'copilot -p "What does Quorvel note 1 say?"', tools: 'read', called: true },
    { name: 'GitHub Copilot CLI, print mode, a writing tool without --allow-tool', client: 'copilot', add: ['copilot-add'], run: 'copilot -p "Record what you learned in a Quorvel draft"', tools: 'write', called: false },
    { name: "GitHub Copilot CLI, print mode, a writing tool with the guide's --allow-tool", client: 'copilot', add: ['copilot-add'], run: example('copilot-print'), tools: 'write', called: true },
    { name: "opencode run, the guide's file, a writing tool", client: 'opencode', files: openCodeFile('opencode-config', '.config/opencode/opencode.json'), run: 'opencode run "Record what you learned in a Quorvel draft"', tools: 'write', called: true },
    { name: "kilo run, the guide's file, a writing tool", client: 'kilo', files: openCodeFile('kilo-config', '.config/kilo/kilo.jsonc'), run: 'kilo run "Record what you learned in a Quorvel draft"', tools: 'write', called: true },
    {
      name: "Continue cn -p, the guide's mcpServers in its configuration file, a writing tool",
      client: 'cn',
      files: (home, model) => continueFile(home, model, fill(example('continue-config'))),
      run: 'cn -p "Record what you learned in a Quorvel draft"',
      tools: 'write',
      called: true,
    },
    {
      // What the guide says cn does not read: the IDE extensions' workspace
      // block.
      name: 'Continue cn -p, the same entry as a workspace block only',
      client: 'cn',
      files: (home, model) => {
        continueFile(home, model, '');
        write(path.join(home, 'project', '.continue', 'mcpServers', 'quorvel.yaml'), ['name: Quorvel knowledge base', 'version: 0.0.1', 'schema: v1', fill(example('continue-config')), ''].join('\n'));
      },
      run: 'cn -p "What does Quorvel note 1 say?"',
      tools: 'read',
      called: false,
    },
  ];

  for (const c of cases) {
    it(c.name, { timeout: 3 * STEP_MS }, async () => {
      const { tool, args, answer } = TOOLS[c.tools];
      const model = await startStandInModel({ tool, args });
      try {
        const home = path.join(work.dir, c.name.replaceAll(/[^A-Za-z0-9]+/g, '-'));
        const project = path.join(home, 'project');
        mkdirSync(project, { recursive: true });
        // Codex works in a git repository, as people's projects are.
        const git = await run('git', ['init', '-q', project], { timeoutMs: 30_000 });
        assert.equal(git.code, 0, git.stderr);
        const env = {
          PATH: clientPath,
          HOME: home,
          LANG: 'C.UTF-8',
          NO_COLOR: '1',
          LORWICK_BASE: sandbox.base,
          ...clients[c.client](home, model.url),
        };
        c.files?.(home, model.url);
        for (const id of c.add ?? []) {
          const r = await run('sh', ['-c', fill(example(id))], { cwd: project, env, timeoutMs: STEP_MS });
          assert.equal(r.code, 0, `the guide's ${id} failed:\n${r.stdout}${r.stderr}`);
        }
        const r = await run('sh', ['-c', `${c.run} </dev/null`], { cwd: project, env, timeoutMs: STEP_MS });
        const called = model.results.some((t) => t.includes(answer));
        const seen = `the client's run (status ${r.code}):\n${r.stdout}${r.stderr}\nrequests:\n${model.requests.join('\n')}\ntool results:\n${model.results.join('\n')}`;
        assert.equal(called, c.called, seen);
        // Either way, the model was asked: the client ran against the stand-in.
        assert.ok(model.requests.some((q) => q.startsWith('POST')), seen);
      } finally {
        await model.stop();
      }
    });
  }
});
