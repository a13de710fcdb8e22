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
