// A private npm registry on loopback (verdaccio, pinned in packaging/) with
// the release's npm packages from dist/ published to it, and the
// environment under which npm and npx use it and nothing else: a cache, a
// home and a user configuration of their own, no update check. The registry
// has no uplink, so a package it does not hold is not found rather than
// fetched from elsewhere. Every wait here is bounded.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, readdirSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';

import { run } from '../guide/helpers.mjs';
import { root } from './common.mjs';

const verdaccio = path.join(root, 'packaging', 'node_modules', 'verdaccio', 'bin', 'verdaccio');

// A port that was free a moment ago on 127.0.0.1.
function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// The environment for npm and npx with `dir` as their home and cache.
export function npmEnv(url, dir, extra = {}) {
  const home = path.join(dir, 'home');
  mkdirSync(home, { recursive: true });
  const userconfig = path.join(dir, 'npmrc');
  const host = new URL(url).host;
  // Publishing wants a token; the registry lets anyone publish.
  writeFileSync(userconfig, `registry=${url}/\n//${host}/:_authToken=local-test\n`);
  return {
    PATH: `${path.dirname(process.execPath)}${path.delimiter}/usr/bin${path.delimiter}/bin`,
    HOME: home,
    npm_config_userconfig: userconfig,
    npm_config_registry: `${url}/`,
    npm_config_cache: path.join(dir, 'cache'),
    npm_config_update_notifier: 'false',
    npm_config_audit: 'false',
    npm_config_fund: 'false',
    npm_config_loglevel: 'error',
    ...extra,
  };
}

// The npm tarballs in `dist`, platform packages first, so that the package
// that depends on them is published last.
export function npmTarballs(dist) {
  const all = readdirSync(dist).filter((n) => /^quorvel-lorwick-mcp-.*\.tgz$/.test(n));
  const main = all.filter((n) => !/^quorvel-lorwick-mcp-(linux|win32)-/.test(n));
  assert.equal(main.length, 1, `one main npm package in ${dist}: ${all.join(', ')}`);
  return [...all.filter((n) => !main.includes(n)), ...main].map((n) => path.join(dist, n));
}

// Starts the registry with its storage in `dir` and publishes the release's
// npm packages: { url, stop() }.
export async function startRegistry(dist, dir) {
  const port = await freePort();
  const url = `http://127.0.0.1:${port}`;
  const storage = path.join(dir, 'storage');
  const config = path.join(dir, 'verdaccio.yaml');
  mkdirSync(storage, { recursive: true });
  writeFileSync(
    config,
    [
      `storage: ${storage}`,
      'auth:',
      '  htpasswd:',
      `    file: ${path.join(dir, 'htpasswd')}`,
      'uplinks: {}',
      'packages:',
      "  '**':",
      '    access: $all',
      '    publish: $all',
      'log: { type: stdout, format: pretty, level: warn }',
      '',
    ].join('\n'),
  );
  const child = spawn(process.execPath, [verdaccio, '--config', config, '--listen', `127.0.0.1:${port}`], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let log = '';
  child.stdout.setEncoding('utf8').on('data', (d) => (log += d));
  child.stderr.setEncoding('utf8').on('data', (d) => (log += d));
  const exited = new Promise((resolve) => child.on('exit', resolve));
  const stop = async () => {
    child.kill('SIGTERM');
    const timer = setTimeout(() => child.kill('SIGKILL'), 10_000);
    await exited;
    clearTimeout(timer);
  };

  let up = false;
  for (let i = 0; i < 300 && !up && child.exitCode === null; i++) {
    up = await fetch(`${url}/-/ping`).then((r) => r.ok, () => false);
    if (!up) await new Promise((r) => setTimeout(r, 100));
  }
  if (!up) {
    await stop();
    assert.fail(`the registry did not answer within 30 s:\n${log}`);
  }

  const env = npmEnv(url, path.join(dir, 'publisher'));
  for (const tarball of npmTarballs(dist)) {
    const r = await run('npm', ['publish', tarball, '--tag', 'latest'], { env, timeoutMs: 120_000 });
    if (r.code !== 0) {
      await stop();
      assert.fail(`npm publish ${path.basename(tarball)} failed:\n${r.stdout}${r.stderr}\n${log}`);
    }
  }
  return { url, stop, log: () => log };
}
