// The Linux tarball, the Debian package and the Windows zip in dist/: each
// puts the program and the wiring guide where the guide says they are, and
// the Linux program runs.
//
// Usage: node archives.test.mjs DIST SANDBOX SCHEMAS
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { run, tempDir } from '../guide/helpers.mjs';
import { args, artifact, packagingModule, root } from './common.mjs';

const { dist } = args();
const serverJSON = JSON.parse(readFileSync(path.join(dist, 'server.json'), 'utf8'));
const version = serverJSON.version;
const rev = /\+git([0-9a-f]{7})/.exec(version)[1];
const guide = readFileSync(path.join(root, 'mcp', 'README.md'));

describe('the archives', () => {
  let work;
  before(() => {
    work = tempDir('lorwick-archives-');
  });
  after(() => work?.remove());

  it('the Linux tarball unpacks to bin/lorwick-mcp, which runs, and the guide', async () => {
    const tarball = artifact(dist, /-linux-x86_64\.tar\.gz$/);
    const r = await run('tar', ['-xzf', tarball, '-C', work.dir], { timeoutMs: 60_000 });
    assert.equal(r.code, 0, r.stderr);
    const top = path.join(work.dir, `lorwick-mcp-${version}`);
    const v = await run(path.join(top, 'bin', 'lorwick-mcp'), ['-version'], { env: {}, timeoutMs: 30_000 });
    assert.equal(v.code, 0, v.stderr);
    assert.match(v.stdout, new RegExp(`^lorwick-mcp ${rev}`));
    assert.ok(readFileSync(path.join(top, 'share', 'doc', 'lorwick-mcp', 'wiring-guide.md')).equals(guide), 'the tarball\'s wiring guide is not mcp/README.md');
  });

  it('the Debian package installs /usr/bin/lorwick-mcp and the guide', async () => {
    const deb = artifact(dist, /_amd64\.deb$/);
    const fields = await run('dpkg-deb', ['-f', deb, 'Package', 'Version', 'Architecture'], { timeoutMs: 30_000 });
    assert.equal(fields.code, 0, fields.stderr);
    assert.equal(fields.stdout, `Package: lorwick-mcp\nVersion: ${version}\nArchitecture: amd64\n`);
    const contents = await run('dpkg-deb', ['-c', deb], { timeoutMs: 30_000 });
    assert.equal(contents.code, 0, contents.stderr);
    const program = contents.stdout.split('\n').find((l) => l.endsWith(' ./usr/bin/lorwick-mcp'));
    assert.ok(program, `no /usr/bin/lorwick-mcp in:\n${contents.stdout}`);
    assert.match(program, /^-rwxr-xr-x /);
    assert.ok(contents.stdout.includes(' ./usr/share/doc/lorwick-mcp/wiring-guide.md\n'));
  });

  it('the Windows zip holds lorwick-mcp.exe and the guide', () => {
    const { unzipSync } = packagingModule('fflate');
    const zip = artifact(dist, /-windows-x86_64\.zip$/);
    const files = unzipSync(readFileSync(zip));
    const folder = `lorwick-mcp-${version}-windows-x86_64`;
    const exe = files[`${folder}/lorwick-mcp.exe`];
    assert.ok(exe, `no ${folder}/lorwick-mcp.exe in: ${Object.keys(files).join(', ')}`);
    assert.equal(Buffer.from(exe.subarray(0, 2)).toString('latin1'), 'MZ');
    assert.ok(Buffer.from(files[`${folder}/wiring-guide.md`] ?? []).equals(guide), 'the zip\'s wiring guide is not mcp/README.md');
  });
});
