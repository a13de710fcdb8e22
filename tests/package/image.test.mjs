// The OCI image in dist/, read straight from its layout archive (index,
// manifest, config and layer blobs, each checked against its digest): the
// label that ties it to the registry entry, the entry point, the CA bundle,
// and a session with the program run inside the image's root file system
// (chroot, as the image's user) against the sandbox on 127.0.0.1.
//
// The image starts from scratch, so its program must be statically linked;
// a dynamically linked one fails here with that reason. chroot needs root.
// The image serving HTTP listens on every address, as in a container, so
// this file runs in a network namespace with only loopback
// (tests/guide/loopback_only.sh, from scripts/test-package.sh).
//
// Usage: node image.test.mjs DIST SANDBOX SCHEMAS
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, readdirSync, statSync } from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { freePort, handshake, mcpSession, run, startSandbox, tempDir } from '../guide/helpers.mjs';
import { args, artifact, buildVersionOf, stripped } from './common.mjs';

const { dist, sandbox: sandboxBin } = args();
const serverJSON = JSON.parse(readFileSync(path.join(dist, 'server.json'), 'utf8'));
const archive = artifact(dist, /-oci\.tar$/);

// The program interpreter an ELF file asks for (PT_INTERP), or null for a
// statically linked one.
function interpreter(file) {
  const elf = readFileSync(file);
  assert.equal(elf.subarray(0, 4).toString('latin1'), '\x7fELF', `${file} is not an ELF file`);
  assert.equal(elf[4], 2, 'a 64-bit ELF file');
  const phoff = Number(elf.readBigUInt64LE(32));
  const phentsize = elf.readUInt16LE(54);
  const phnum = elf.readUInt16LE(56);
  for (let i = 0; i < phnum; i++) {
    const ph = phoff + i * phentsize;
    if (elf.readUInt32LE(ph) === 3) {
      const offset = Number(elf.readBigUInt64LE(ph + 8));
      const size = Number(elf.readBigUInt64LE(ph + 32));
      return elf.subarray(offset, offset + size).toString('latin1').replace(/\0+$/, '');
    }
  }
  return null;
}

describe('the OCI image', () => {
  let work;
  let layout;
  let rootfs;
  let index;
  let config;

  const blob = (digest) => path.join(layout, 'blobs', ...digest.split(':'));
  const json = (digest) => JSON.parse(readFileSync(blob(digest), 'utf8'));

  before(async () => {
    work = tempDir('lorwick-image-');
    layout = path.join(work.dir, 'layout');
    rootfs = path.join(work.dir, 'rootfs');
    mkdirSync(layout);
    mkdirSync(rootfs);
    const untar = await run('tar', ['-xf', archive, '-C', layout], { timeoutMs: 60_000 });
    assert.equal(untar.code, 0, untar.stderr);
    index = JSON.parse(readFileSync(path.join(layout, 'index.json'), 'utf8'));
    assert.equal(index.manifests.length, 1, 'one image in the archive');
    const manifest = json(index.manifests[0].digest);
    config = json(manifest.config.digest);
    for (const layer of manifest.layers) {
      assert.match(layer.mediaType, /^application\/vnd\.oci\.image\.layer\.v1\.tar(\+gzip)?$/);
      const r = await run('tar', ['-xf', blob(layer.digest), '-C', rootfs], { timeoutMs: 60_000 });
      assert.equal(r.code, 0, r.stderr);
    }
  });
  after(() => work?.remove());

  it('is an OCI layout whose every blob matches its digest', () => {
    assert.equal(JSON.parse(readFileSync(path.join(layout, 'oci-layout'), 'utf8')).imageLayoutVersion, '1.0.0');
    const dir = path.join(layout, 'blobs', 'sha256');
    const names = readdirSync(dir);
    assert.ok(names.length >= 3, 'manifest, config and a layer');
    for (const name of names) {
      assert.equal(createHash('sha256').update(readFileSync(path.join(dir, name))).digest('hex'), name);
    }
  });

  it('carries the tag and the label of the registry entry', () => {
    const tag = index.manifests[0].annotations['org.opencontainers.image.ref.name'];
    const oci = serverJSON.packages.find((p) => p.registryType === 'oci');
    assert.ok(oci.identifier.endsWith(`:${tag}`), `${oci.identifier} and the tag ${tag}`);
    assert.equal(config.config.Labels['io.modelcontextprotocol.server.name'], serverJSON.name);
  });

  it('starts the program as an unprivileged user, with nothing else in the image', () => {
    assert.equal(config.os, 'linux');
    assert.equal(config.architecture, 'amd64');
    assert.deepEqual(config.config.Entrypoint, ['/lorwick-mcp']);
    assert.deepEqual(config.config.Cmd ?? [], []);
    assert.equal(config.config.User, '65534:65534');
    assert.deepEqual(Object.keys(config.config.ExposedPorts ?? {}), ['8080/tcp'], 'the port the HTTP service is shown on');
    const files = [];
    const walk = (dir) => {
      for (const name of readdirSync(dir)) {
        const p = path.join(dir, name);
        if (statSync(p).isDirectory()) walk(p);
        else files.push(path.relative(rootfs, p));
      }
    };
    walk(rootfs);
    assert.deepEqual(files.sort(), ['etc/ssl/certs/ca-certificates.crt', 'lorwick-mcp']);
    assert.equal(statSync(path.join(rootfs, 'lorwick-mcp')).mode & 0o111, 0o111);
  });

  it("holds the build machine's CA bundle where OpenSSL looks for it", () => {
    const inImage = readFileSync(path.join(rootfs, 'etc/ssl/certs/ca-certificates.crt'), 'utf8');
    assert.match(inImage, /-----BEGIN CERTIFICATE-----/);
    if (existsSync('/etc/ssl/certs/ca-certificates.crt')) {
      assert.equal(inImage, readFileSync('/etc/ssl/certs/ca-certificates.crt', 'utf8'));
    }
    assert.ok(config.config.Env.includes('SSL_CERT_FILE=/etc/ssl/certs/ca-certificates.crt'));
  });

  // An image from scratch has no libraries, so its program must be
  // statically linked.
  function assertStatic() {
    const interp = interpreter(path.join(rootfs, 'lorwick-mcp'));
    assert.equal(
      interp,
      null,
      `the image's program is dynamically linked (it asks for ${interp}), and an image from scratch has no libraries: ` +
        'scripts/package.sh must take the statically linked program (linux_program)',
    );
  }

  it('holds a statically linked program, stripped', () => {
    assertStatic();
    assert.ok(stripped(readFileSync(path.join(rootfs, 'lorwick-mcp'))), "the image's program is not stripped");
  });

  describe('run inside its root file system', () => {
    let sandbox;
    before(async () => {
      sandbox = await startSandbox(sandboxBin, work.dir);
    });
    after(async () => {
      await sandbox?.stop();
    });

    // The image's entry point under chroot, as the image's user, with its
    // Env and the given variables.
    function inImage(extraArgs, vars) {
      assertStatic();
      assert.equal(process.getuid(), 0, 'running the program inside the image takes chroot, so root');
      const env = Object.fromEntries(config.config.Env.map((kv) => [kv.slice(0, kv.indexOf('=')), kv.slice(kv.indexOf('=') + 1)]));
      return ['/usr/sbin/chroot', [`--userspec=${config.config.User}`, rootfs, ...config.config.Entrypoint, ...extraArgs], { ...env, ...vars }];
    }

    it('prints the version of the release', async () => {
      const [cmd, argv, env] = inImage(['-version'], {});
      const r = await run(cmd, argv, { env, timeoutMs: 30_000 });
      assert.equal(r.code, 0, r.stderr);
      assert.equal(r.stdout, `lorwick-mcp ${buildVersionOf(serverJSON.version)}\n`);
    });

    // One POST to the program serving HTTP inside the image; `host` is the
    // Host header, as a client that reaches the container by name sends it.
    function postTo(port, host, body, headers = {}) {
      return new Promise((resolve, reject) => {
        const data = JSON.stringify(body);
        const req = http.request(
          { host: '127.0.0.1', port, path: '/mcp', method: 'POST', timeout: 30_000,
            headers: { Host: host, 'Content-Type': 'application/json', Accept: 'application/json, text/event-stream', 'Content-Length': Buffer.byteLength(data), ...headers } },
          (res) => {
            let text = '';
            res.setEncoding('utf8').on('data', (d) => (text += d));
            res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, json: text ? JSON.parse(text) : undefined }));
          },
        );
        req.on('timeout', () => req.destroy(new Error('no answer within 30 s')));
        req.on('error', reject);
        req.end(data);
      });
    }

    it('serves HTTP on every address of its network with LORWICK_HTTP alone', async () => {
      const interfaces = Object.keys(os.networkInterfaces());
      assert.deepEqual(interfaces, ['lo'], 'this test listens on every address: run it through tests/guide/loopback_only.sh');
      const port = await freePort();
      const [cmd, argv, env] = inImage([], { LORWICK_HTTP: `0.0.0.0:${port}`, LORWICK_BASE: sandbox.base });
      const child = spawn(cmd, argv, { env, stdio: ['ignore', 'ignore', 'pipe'] });
      let stderr = '';
      child.stderr.setEncoding('utf8').on('data', (d) => (stderr += d));
      const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
      try {
        let up = false;
        for (let i = 0; i < 300 && !up && child.exitCode === null; i++) {
          up = await fetch(`http://127.0.0.1:${port}/healthz`).then((r) => r.status === 200, () => false);
          if (!up) await new Promise((r) => setTimeout(r, 50));
        }
        assert.ok(up, `no /healthz on port ${port}:\n${stderr}`);
        // A client that names the container as it reaches it.
        const host = `lorwick.container.test:${port}`;
        // A session belongs to the key it began with.
        const auth = { Authorization: `Bearer ${sandbox.key}` };
        const init = await postTo(port, host, {
          jsonrpc: '2.0', id: 1, method: 'initialize',
          params: { protocolVersion: '2025-11-25', capabilities: {}, clientInfo: { name: 'image-test', version: '1' } },
        }, auth);
        assert.equal(init.status, 200, JSON.stringify(init.json));
        const session = init.headers['mcp-session-id'];
        assert.ok(session, 'no session id');
        const call = await postTo(port, host, { jsonrpc: '2.0', id: 2, method: 'tools/call', params: { name: 'list_my_notes', arguments: {} } },
          { 'Mcp-Session-Id': session, 'MCP-Protocol-Version': '2025-11-25', ...auth });
        assert.equal(call.status, 200, JSON.stringify(call.json));
        assert.ok(call.json.result && !call.json.result.isError, JSON.stringify(call.json));
      } finally {
        child.kill('SIGTERM');
        const timer = setTimeout(() => child.kill('SIGKILL'), 20_000);
        const end = await exited;
        clearTimeout(timer);
        assert.deepEqual(end, { code: 0, signal: null }, `the end after SIGTERM:\n${stderr}`);
      }
    });

    it('serves a session against the sandbox', async () => {
      const [cmd, argv, env] = inImage([], { LORWICK_BASE: sandbox.base, LORWICK_KEY: sandbox.key });
      const child = spawn(cmd, argv, { env, stdio: ['pipe', 'pipe', 'pipe'] });
      const session = mcpSession(child);
      try {
        const tools = await handshake(session);
        assert.equal(tools.length, 9);
        const r = await session.request('tools/call', { name: 'list_my_notes', arguments: { status: 'all' } });
        assert.ok(r.result && !r.result.isError, JSON.stringify(r));
      } finally {
        assert.deepEqual(await session.close(), { code: 0, signal: null });
      }
    });
  });
});
