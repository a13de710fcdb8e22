// The Linux tarball, the Debian package and the Windows zip in dist/: each
// puts the program (stripped) and the docs where the guide says they are, the
// Linux program runs and names the build version that the artifacts carry,
// and the .deb follows Debian's conventions as lintian checks them.
//
// Usage: node archives.test.mjs DIST SANDBOX SCHEMAS
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { run, tempDir } from '../guide/helpers.mjs';
import { args, artifact, buildVersionOf, packagingModule, root, stripped } from './common.mjs';

const { dist } = args();
const serverJSON = JSON.parse(readFileSync(path.join(dist, 'server.json'), 'utf8'));
const version = serverJSON.version;
const buildVersion = buildVersionOf(version);
const guide = readFileSync(path.join(root, 'mcp', 'README.md'));
const readme = readFileSync(path.join(root, 'README.md'));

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
    const program = path.join(top, 'bin', 'lorwick-mcp');
    const v = await run(program, ['-version'], { env: {}, timeoutMs: 30_000 });
    assert.equal(v.code, 0, v.stderr);
    assert.equal(v.stdout, `lorwick-mcp ${buildVersion}\n`, 'the program names the build version of the release');
    assert.ok(stripped(readFileSync(program)), 'the tarball\'s program is not stripped');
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
    // A version with a Debian revision (a build from a changed tree) has
    // the changelog of a non-native package.
    const changelogName = version.includes('-') ? 'changelog.Debian.gz' : 'changelog.gz';
    for (const doc of ['wiring-guide.md', 'README.md', 'copyright', changelogName]) {
      assert.ok(contents.stdout.includes(` ./usr/share/doc/lorwick-mcp/${doc}\n`), `no ${doc} in:\n${contents.stdout}`);
    }

    const root = path.join(work.dir, 'deb');
    const x = await run('dpkg-deb', ['-x', deb, root], { timeoutMs: 30_000 });
    assert.equal(x.code, 0, x.stderr);
    assert.ok(stripped(readFileSync(path.join(root, 'usr', 'bin', 'lorwick-mcp'))), 'the .deb\'s program is not stripped');
    const changelog = await run('sh', ['-c', `gzip -dc '${root}/usr/share/doc/lorwick-mcp/${changelogName}'`], { timeoutMs: 30_000 });
    assert.equal(changelog.stdout.split('\n')[0], `lorwick-mcp (${version}) unstable; urgency=medium`);
  });

  it('the Debian package recommends the trusted roots and names a maintainer who can be written to', async () => {
    const deb = artifact(dist, /_amd64\.deb$/);
    const fields = await run('dpkg-deb', ['-f', deb, 'Recommends', 'Maintainer'], { timeoutMs: 30_000 });
    assert.equal(fields.code, 0, fields.stderr);
    assert.match(fields.stdout, /^Recommends: (.*, )?ca-certificates(,|\n)/m);
    const maintainer = /^Maintainer: (.*)$/m.exec(fields.stdout)?.[1];
    assert.match(maintainer ?? '', /^[^<>]+ <[^@\s<>]+@[a-z0-9-]+(\.[a-z0-9-]+)+>$/);
    assert.doesNotMatch(maintainer, /@(localhost|example\.)/);
  });

  it('lintian finds no error in the Debian package', async () => {
    const deb = artifact(dist, /_amd64\.deb$/);
    const r = await run('lintian', ['--fail-on', 'error', '--tag-display-limit', '0', deb], { timeoutMs: 300_000 });
    assert.equal(r.code, 0, `lintian:\n${r.stdout}${r.stderr}`);
    assert.doesNotMatch(r.stdout, /^E: /m);
  });

  it('the Windows zip holds lorwick-mcp.exe and the guide', () => {
    const { unzipSync } = packagingModule('fflate');
    const zip = artifact(dist, /-windows-x86_64\.zip$/);
    const files = unzipSync(readFileSync(zip));
    const folder = `lorwick-mcp-${version}-windows-x86_64`;
    const exe = files[`${folder}/lorwick-mcp.exe`];
    assert.ok(exe, `no ${folder}/lorwick-mcp.exe in: ${Object.keys(files).join(', ')}`);
    assert.equal(Buffer.from(exe.subarray(0, 2)).toString('latin1'), 'MZ');
    assert.ok(stripped(Buffer.from(exe)), 'the zip\'s exe is not stripped');
    assert.ok(Buffer.from(files[`${folder}/wiring-guide.md`] ?? []).equals(guide), 'the zip\'s wiring guide is not mcp/README.md');
    assert.ok(Buffer.from(files[`${folder}/README.md`] ?? []).equals(readme), 'the zip\'s README is not README.md');
  });
});
