// dist/server.json, the MCP Registry entry: valid against the registry's
// published schema, free of keys the schema does not declare (the schema
// itself lets unknown keys through, so a misspelt key would be published
// unnoticed), and true to the artifacts beside it: the bundle's address and
// digest, the image's tag, and the settings the bundle's manifest offers.
//
// Usage: node server_json.test.mjs DIST SANDBOX SCHEMAS
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { describe, it } from 'node:test';

import { args, artifact, packagingModule } from './common.mjs';

const { dist, schemas } = args();
const serverJSON = JSON.parse(readFileSync(path.join(dist, 'server.json'), 'utf8'));
const schema = JSON.parse(readFileSync(path.join(schemas, 'server.schema.2025-12-11.json'), 'utf8'));
const manifest = JSON.parse(readFileSync(path.join(path.dirname(new URL(import.meta.url).pathname), '..', '..', 'packaging', 'manifest.json'), 'utf8'));

const Ajv = packagingModule('ajv').default;
const addFormats = packagingModule('ajv-formats').default;
const ajv = new Ajv({ allErrors: true, strict: false });
addFormats(ajv);
ajv.addSchema(schema);
const validate = ajv.getSchema(schema.$id);

// The schema node at a JSON pointer ("#/definitions/Package").
function at(pointer) {
  return pointer
    .replace(/^#\/?/, '')
    .split('/')
    .filter(Boolean)
    .reduce((node, part) => node[part.replace(/~1/g, '/').replace(/~0/g, '~')], schema);
}

// Every key of `value` that the schema node at `pointer` does not declare,
// as paths. $ref is followed, allOf members all apply, and of anyOf and oneOf
// members those that `value` satisfies apply; additionalProperties (true or a
// schema) opens an object to other keys.
function undeclared(pointer, value, where = '') {
  let node = at(pointer);
  while (node.$ref) {
    pointer = node.$ref;
    node = at(pointer);
  }
  if (Array.isArray(value)) {
    return node.items ? value.flatMap((v, i) => undeclared(`${pointer}/items`, v, `${where}[${i}]`)) : [];
  }
  if (!value || typeof value !== 'object') return [];
  const applying = [];
  const collect = (p) => {
    let n = at(p);
    while (n.$ref) {
      p = n.$ref;
      n = at(p);
    }
    applying.push(p);
    (n.allOf ?? []).forEach((_, i) => collect(`${p}/allOf/${i}`));
    for (const kind of ['anyOf', 'oneOf']) {
      (n[kind] ?? []).forEach((_, i) => {
        if (ajv.validate({ $ref: `${schema.$id}${p}/${kind}/${i}` }, value)) collect(`${p}/${kind}/${i}`);
      });
    }
  };
  collect(pointer);
  const declared = new Map();
  let additional = null;
  for (const p of applying) {
    const n = at(p);
    for (const k of Object.keys(n.properties ?? {})) declared.set(k, `${p}/properties/${k.replace(/~/g, '~0').replace(/\//g, '~1')}`);
    if (n.additionalProperties === true) additional = true;
    else if (n.additionalProperties && additional !== true) additional = `${p}/additionalProperties`;
  }
  return Object.entries(value).flatMap(([k, v]) => {
    if (declared.has(k)) return undeclared(declared.get(k), v, `${where}.${k}`);
    if (additional === true) return [];
    if (additional) return undeclared(additional, v, `${where}.${k}`);
    return [`${where}.${k}`];
  });
}

describe('server.json', () => {
  it('is valid against the registry schema', () => {
    assert.ok(validate(serverJSON), ajv.errorsText(validate.errors));
  });

  it('uses only keys the schema declares', () => {
    assert.deepEqual(undeclared('#', serverJSON), []);
  });

  it('the key check catches a misspelt key that the schema alone lets through', () => {
    const misspelt = structuredClone(serverJSON);
    misspelt.packages[0].enviromentVariables = misspelt.packages[0].environmentVariables;
    misspelt.packages[0].transport.url = 'http://127.0.0.1:1/';
    assert.ok(validate(misspelt), 'the schema is expected to accept unknown keys');
    assert.deepEqual(undeclared('#', misspelt), ['.packages[0].transport.url', '.packages[0].enviromentVariables']);
  });

  it('has a reverse-DNS name and the version of the artifacts', () => {
    assert.match(serverJSON.name, /^[a-z0-9-]+(\.[a-z0-9-]+)+\/[a-z0-9._-]+$/);
    const bundle = path.basename(artifact(dist, /\.mcpb$/));
    assert.equal(bundle, `lorwick-mcp-${serverJSON.version}-x86_64.mcpb`);
  });

  it('lists the bundle with its download address and digest', () => {
    const bundle = artifact(dist, /\.mcpb$/);
    const packages = serverJSON.packages.filter((p) => p.registryType === 'mcpb');
    assert.equal(packages.length, 1);
    const [p] = packages;
    assert.match(p.identifier, /^https:\/\//);
    assert.ok(p.identifier.endsWith(`/${encodeURI(path.basename(bundle))}`) || p.identifier.endsWith(`/${path.basename(bundle)}`), p.identifier);
    assert.equal(p.fileSha256, createHash('sha256').update(readFileSync(bundle)).digest('hex'));
    assert.deepEqual(p.transport, { type: 'stdio' });
    assert.equal(p.version, serverJSON.version);
  });

  it('lists the image by the tag the image archive carries', () => {
    const packages = serverJSON.packages.filter((p) => p.registryType === 'oci');
    assert.equal(packages.length, 1);
    const tag = serverJSON.version;
    assert.ok(packages[0].identifier.endsWith(`/lorwick-mcp:${tag}`), packages[0].identifier);
    artifact(dist, new RegExp(`^lorwick-mcp-${serverJSON.version.replaceAll('.', '\\.').replaceAll('+', '\\+')}-oci\\.tar$`));
  });

  it("describes the bundle's settings as the program's environment variables", () => {
    for (const p of serverJSON.packages) {
      const vars = Object.fromEntries(p.environmentVariables.map((v) => [v.name, v]));
      assert.deepEqual(Object.keys(vars).sort(), Object.keys(manifest.server.mcp_config.env).sort());
      assert.equal(vars.LORWICK_KEY.isSecret, true);
      assert.equal(vars.LORWICK_KEY.default, undefined, 'no key is the default');
      for (const v of Object.values(vars)) assert.equal(v.isRequired, false, `${v.name} is optional`);
      assert.equal(vars.LORWICK_BASE.isSecret, false);
      assert.match(vars.LORWICK_BASE.default, /^https:\/\/[^/]+$/);
      assert.equal(vars.LORWICK_TIMEOUT.default, '30');
      assert.equal(vars.LORWICK_TIMEOUT.format, 'number');
      assert.equal(vars.LORWICK_READ_ONLY.format, 'boolean');
      assert.equal(vars.LORWICK_READ_ONLY.default, 'false');
      assert.equal(vars.LORWICK_TOOLS.format, 'string');
      assert.equal(vars.LORWICK_TOOLS.default, undefined, 'all tools is the default');
    }
  });
});
