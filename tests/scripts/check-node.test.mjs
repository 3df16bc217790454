// The Node.js check of scripts/setup.sh and of the build: engines ranges as npm reads them.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { test } from 'node:test';

import { declaredRanges, describe, satisfies } from '../../scripts/check-node.mjs';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const SCRIPT = path.join(ROOT, 'scripts/check-node.mjs');

test('ranges: caret, tilde, comparators, partial and bare versions, alternatives, hyphens', () => {
  const cases = [
    ['^20.19.0 || >=22.12.0', [['20.19.0', true], ['20.18.9', false], ['21.0.0', false], ['22.12.0', true], ['26.1.0', true]]],
    ['^20.19.0 || ^22.13.0 || >=24.0.0', [['22.12.0', false], ['22.13.0', true], ['23.11.0', false], ['24.0.0', true]]],
    ['>= 20.19.0', [['20.19.0', true], ['20.18.1', false]]],
    ['20 || >=22', [['20.0.0', true], ['20.99.1', true], ['21.7.3', false], ['22.0.0', true]]],
    ['>=16 || 14 >=14.17', [['14.16.0', false], ['14.17.0', true], ['15.0.0', false], ['16.0.0', true]]],
    ['^10 || ^12 || ^13.7 || ^14 || >=15.0.1', [['13.6.0', false], ['13.7.0', true], ['15.0.0', false], ['15.0.1', true]]],
    ['>=v12.22.7', [['12.22.7', true], ['12.22.6', false]]],
    ['~1.2.3', [['1.2.9', true], ['1.3.0', false]]],
    ['^0.2.3', [['0.2.9', true], ['0.3.0', false]]],
    ['<20 || >22.1', [['19.9.9', true], ['20.0.0', false], ['22.1.9', false], ['22.2.0', true]]],
    ['18 - 20', [['17.9.9', false], ['18.0.0', true], ['20.99.0', true], ['21.0.0', false]]],
    ['*', [['0.10.0', true]]],
  ];
  for (const [range, versions] of cases) {
    for (const [v, expected] of versions) assert.equal(satisfies(`v${v}`, range), expected, `${v} in ${range}`);
  }
  assert.equal(describe([{ range: '^20.19.0 || >=22.12.0' }, { range: '20 || >=22' }]), '^20.19.0 || >=22.12.0');
});

test('the command names the package it misses by; the README states what the tools need', () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qelto-lock-'));
  const lock = path.join(dir, 'package-lock.json');
  fs.writeFileSync(lock, JSON.stringify({
    lockfileVersion: 3,
    packages: {
      '': { devDependencies: { vite: '7.0.0' } },
      'node_modules/deep': { version: '1.0.0', engines: { node: '>=20' } },
      'node_modules/vite': { version: '7.0.0', engines: { node: '^20.19.0 || >=22.12.0' } },
    },
  }));
  const run = (...args) => spawnSync(process.execPath, [SCRIPT, '--lockfile', lock, ...args], { encoding: 'utf8' });
  assert.equal(run('--version', 'v22.12.0').status, 0);
  const old = run('--version', 'v18.20.4');
  assert.equal(old.status, 1);
  assert.equal(
    old.stdout,
    "Node.js v18.20.4 does not meet what the page's tools need (^20.19.0 || >=22.12.0); " +
      'e.g. vite 7.0.0 declares ^20.19.0 || >=22.12.0\n',
  );
  fs.rmSync(dir, { recursive: true });

  const need = describe(declaredRanges(path.join(ROOT, 'ui/package-lock.json')));
  assert.ok(fs.readFileSync(path.join(ROOT, 'README.md'), 'utf8').includes(need), `README should state ${need}`);
});

test('configuring with a Node.js that is too old stops with one line that names the set-up', { timeout: 120000 }, () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qelto-old-node-'));
  // Node.js as an older release reports itself.
  const hook = path.join(dir, 'v18.mjs');
  fs.writeFileSync(hook, "Object.defineProperty(process, 'version', { value: 'v18.20.4' });\n");
  const node = path.join(dir, 'node');
  fs.writeFileSync(node, `#!/bin/sh\nexec "${process.execPath}" --import "${hook}" "$@"\n`, { mode: 0o755 });
  const r = spawnSync(
    'cmake',
    ['-S', ROOT, '-B', path.join(dir, 'build'), `-DQELTO_NODE=${node}`, '-DQELTO_BUILD_TESTS=OFF', '-DQELTO_BUILD_BENCH=OFF'],
    { encoding: 'utf8' },
  );
  fs.rmSync(dir, { recursive: true });
  assert.notEqual(r.status, 0);
  const lines = r.stderr.split('\n').filter((l) => /Node\.js v18\.20\.4/.test(l));
  assert.equal(lines.length, 1, r.stderr);
  assert.match(lines[0], /does not meet what the page's tools need .*run \.\/scripts\/setup\.sh first/);
});
