// The deployment examples of deploy/ that no test here can run (the
// Kubernetes manifests need a cluster): every LORWICK_* variable they set is
// one the README's configuration table names, the probes ask for /healthz and
// /readyz on the port that LORWICK_HTTP listens on, and the grace period of a
// stop leaves LORWICK_TIMEOUT for the calls in flight. (The haproxy and nginx
// examples run in replicas.test.mjs.)
//
// Usage: node deploy.test.mjs README DEPLOY_DIR
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { describe, it } from 'node:test';

const [readmePath, deployDir] = process.argv.slice(2);
if (!readmePath || !deployDir) throw new Error('usage: node deploy.test.mjs README DEPLOY_DIR');
const readme = readFileSync(readmePath, 'utf8');
const known = new Set([...readme.matchAll(/^\| `(LORWICK_[A-Z_]+)` \|/gm)].map((m) => m[1]));

function filesBelow(dir) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
    e.isDirectory() ? filesBelow(path.join(dir, e.name)) : [path.join(dir, e.name)],
  );
}

describe('the deployment examples', () => {
  it('name only variables the program reads', () => {
    assert.ok(known.has('LORWICK_HTTP') && known.has('LORWICK_BASE'), `the README's table: ${[...known].join(', ')}`);
    const files = filesBelow(deployDir);
    assert.ok(files.length >= 3, files.join(', '));
    for (const file of files) {
      for (const [name] of readFileSync(file, 'utf8').matchAll(/LORWICK_[A-Z_]*[A-Z]/g)) {
        assert.ok(known.has(name), `${path.relative(deployDir, file)} names ${name}, which the README's configuration table lacks`);
      }
    }
  });

  it("Kubernetes: the probes and the stop's grace period fit the program", () => {
    const manifest = readFileSync(path.join(deployDir, 'kubernetes', 'lorwick-mcp.yaml'), 'utf8');
    const listen = /- name: LORWICK_HTTP\n\s+value: "[^"]*:(\d+)"/.exec(manifest);
    assert.ok(listen, 'the Deployment sets LORWICK_HTTP to an address and port');
    const port = /- name: (\w+)\n\s+containerPort: (\d+)/.exec(manifest);
    assert.ok(port, 'the container names its port');
    assert.equal(port[2], listen[1], 'the container port is the one LORWICK_HTTP listens on');
    for (const [probe, wanted] of [
      ['readinessProbe', '/readyz'],
      ['livenessProbe', '/healthz'],
    ]) {
      const m = new RegExp(`${probe}:\\n\\s+httpGet:\\n\\s+path: (\\S+)\\n\\s+port: (\\S+)`).exec(manifest);
      assert.ok(m, `no ${probe} with httpGet`);
      assert.equal(m[1], wanted, probe);
      assert.equal(m[2], port[1], `${probe} asks the container's port`);
    }
    const grace = Number(/terminationGracePeriodSeconds: (\d+)/.exec(manifest)?.[1]);
    const timeout = Number(/\| `LORWICK_TIMEOUT` \|[^|]*\| (\d+) \|/.exec(readme)?.[1]);
    assert.ok(timeout > 0, "the README's default LORWICK_TIMEOUT");
    assert.ok(grace > timeout, `a grace period of ${grace} s leaves the calls in flight less than LORWICK_TIMEOUT (${timeout} s)`);
  });
});
