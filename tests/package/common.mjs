// What the release-artifact tests share: their command line, the files in
// dist/, and the packaging tools of packaging/ (the MCP bundle library, the
// JSON Schema validator), loaded from that folder's pinned node_modules.
import assert from 'node:assert/strict';
import { readdirSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const root = path.resolve(here, '..', '..');
const packagingRequire = createRequire(path.join(root, 'packaging', 'package.json'));

// node <test>.test.mjs DIST SANDBOX SCHEMAS
export function args() {
  const [dist, sandbox, schemas] = process.argv.slice(2);
  if (!dist || !sandbox || !schemas) throw new Error('usage: node <test>.test.mjs DIST SANDBOX SCHEMAS');
  return { dist: path.resolve(dist), sandbox: path.resolve(sandbox), schemas: path.resolve(schemas) };
}

// The one file in `dist` whose name matches `pattern`.
export function artifact(dist, pattern) {
  const names = readdirSync(dist).filter((n) => pattern.test(n));
  assert.equal(names.length, 1, `one file matching ${pattern} in ${dist}, found: ${names.join(', ') || 'none'}`);
  return path.join(dist, names[0]);
}

export function packagingModule(name) {
  return packagingRequire(name);
}

export async function importPackaging(name) {
  return import(pathToFileURL(packagingRequire.resolve(name)).href);
}

// The bundle CLI's script (the package exports no package.json to find it by).
export const mcpbCli = () => path.join(path.dirname(packagingRequire.resolve('@anthropic-ai/mcpb')), 'cli', 'cli.js');

// Whether a program file carries no symbol table: an ELF file without a
// SHT_SYMTAB section, or a PE file whose COFF header points at no symbols.
export function stripped(bytes) {
  if (bytes.subarray(0, 4).toString('latin1') === '\x7fELF') {
    assert.equal(bytes[4], 2, 'a 64-bit ELF file');
    const shoff = Number(bytes.readBigUInt64LE(0x28));
    const shentsize = bytes.readUInt16LE(0x3a);
    const shnum = bytes.readUInt16LE(0x3c);
    for (let i = 0; i < shnum; i++) {
      if (bytes.readUInt32LE(shoff + i * shentsize + 4) === 2) return false;
    }
    return true;
  }
  assert.equal(bytes.subarray(0, 2).toString('latin1'), 'MZ', 'an ELF or a PE file');
  const pe = bytes.readUInt32LE(0x3c);
  assert.equal(bytes.subarray(pe, pe + 4).toString('latin1'), 'PE\0\0');
  return bytes.readUInt32LE(pe + 12) === 0 && bytes.readUInt32LE(pe + 16) === 0;
}

// The build version in a release version: what follows "-git", exactly as
// the program's -version prints it.
export function buildVersionOf(version) {
  const m = /^\d+\.\d+\.\d+-git(.+)$/.exec(version);
  assert.ok(m, `a release version is the project's, "-git" and the build version: ${version}`);
  return m[1];
}
