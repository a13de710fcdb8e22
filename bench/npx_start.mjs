// Time from start to the first answer (the answer to "initialize"), four
// ways, in one run and in turn: the program installed by npm and started
// directly; the same package installed without its install step, so that its
// Node launcher starts the program (as on Windows); `npx -y
// @quorvel/lorwick-mcp` with npm's cache already holding the packages; and
// `npx -y` from an empty cache (it downloads and installs them first). The packages come from dist/ (scripts/package.sh), published
// to a private registry on loopback; nothing leaves the machine.
//
// Usage: node bench/npx_start.mjs [DIST] [RUNS]    (dist, 15)
// Prints the median and the spread of each, with the load average, and the
// memory (resident set) of npx's own process that waits beside the program
// for the whole session.
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { run, tempDir } from '../tests/guide/helpers.mjs';
import { npmEnv, startRegistry } from '../tests/package/registry.mjs';

const dist = path.resolve(process.argv[2] ?? 'dist');
const runs = Number(process.argv[3] ?? 15);
const init = JSON.stringify({
  jsonrpc: '2.0',
  id: 1,
  method: 'initialize',
  params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'bench', version: '1' } },
});

// Milliseconds from spawning `command` to the first line on its standard
// output; the session is then ended by closing standard input.
function firstAnswer(command, args, env, cwd, onAnswer = () => {}) {
  return new Promise((resolve, reject) => {
    const started = process.hrtime.bigint();
    const child = spawn(command, args, { env, cwd, stdio: ['pipe', 'pipe', 'inherit'] });
    let out = '';
    let elapsed;
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`${command}: no answer within 120 s`));
    }, 120_000);
    child.stdout.setEncoding('utf8').on('data', (d) => {
      out += d;
      if (elapsed === undefined && out.includes('\n')) {
        elapsed = Number(process.hrtime.bigint() - started) / 1e6;
        onAnswer(child.pid);
        child.stdin.end();
      }
    });
    child.on('exit', () => {
      clearTimeout(timer);
      if (elapsed === undefined) reject(new Error(`${command} ended without an answer`));
      else resolve(elapsed);
    });
    child.stdin.write(`${init}\n`);
  });
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const fmt = (xs) => `median ${median(xs).toFixed(1)} ms (min ${Math.min(...xs).toFixed(1)}, max ${Math.max(...xs).toFixed(1)}, ${xs.length} runs)`;

const work = tempDir('lorwick-npx-bench-');
const registry = await startRegistry(dist, path.join(work.dir, 'registry'));
try {
  const warmEnv = npmEnv(registry.url, path.join(work.dir, 'warm'));
  const prefix = path.join(work.dir, 'installed');
  const installed = await run('npm', ['install', '-g', '--prefix', prefix, '@quorvel/lorwick-mcp'], { env: warmEnv, timeoutMs: 180_000 });
  if (installed.code !== 0) throw new Error(installed.stderr);
  const program = path.join(prefix, 'bin', 'lorwick-mcp');
  const launcherPrefix = path.join(work.dir, 'launcher');
  const withLauncher = await run('npm', ['install', '-g', '--ignore-scripts', '--prefix', launcherPrefix, '@quorvel/lorwick-mcp'], { env: warmEnv, timeoutMs: 180_000 });
  if (withLauncher.code !== 0) throw new Error(withLauncher.stderr);
  const launcher = path.join(launcherPrefix, 'bin', 'lorwick-mcp');
  // The first npx run fills the warm cache.
  await firstAnswer('npx', ['-y', '@quorvel/lorwick-mcp'], warmEnv, warmEnv.HOME);

  const rssKiB = (pid) => Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
  const npxRss = [];
  const times = { installed: [], launcher: [], warm: [], cold: [] };
  for (let i = 0; i < runs; i++) {
    times.installed.push(await firstAnswer(program, [], warmEnv, warmEnv.HOME));
    times.launcher.push(await firstAnswer(launcher, [], warmEnv, warmEnv.HOME));
    times.warm.push(await firstAnswer('npx', ['-y', '@quorvel/lorwick-mcp'], warmEnv, warmEnv.HOME, (pid) => npxRss.push(rssKiB(pid))));
    const coldEnv = npmEnv(registry.url, path.join(work.dir, `cold-${i}`));
    times.cold.push(await firstAnswer('npx', ['-y', '@quorvel/lorwick-mcp'], coldEnv, coldEnv.HOME));
  }
  console.log(`load average ${os.loadavg().map((l) => l.toFixed(2)).join(' ')}, ${os.cpus().length} cores`);
  console.log(`installed program (npm install -g), to the first answer: ${fmt(times.installed)}`);
  console.log(`the same through its Node launcher (as on Windows):  ${fmt(times.launcher)}`);
  console.log(`npx -y, packages in npm's cache:                     ${fmt(times.warm)}`);
  console.log(`npx -y, empty cache (download and install):          ${fmt(times.cold)}`);
  console.log(`npx -y warm / installed: ${(median(times.warm) / median(times.installed)).toFixed(1)}x`);
  console.log(`npx's own process while the session lasts: median ${(median(npxRss) / 1024).toFixed(1)} MiB resident`);
} finally {
  await registry.stop();
  work.remove();
}
