// How the process starts and fails to start, seen from outside.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { appBinary, display, freePort, windowsOn } from './lib/app.mjs';
import { until } from './lib/ui.mjs';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');

const run = (env, args = []) =>
  spawnSync(appBinary(), args, { env: { ...process.env, ...env }, encoding: 'utf8', timeout: 30000 });

test('a settings error stops start-up with status 101 and never shows a secret', { timeout: 40000 }, () => {
  const r = run({ QELTO_TOOLS_DB_PORT: 'not-a-port', QELTO_TOOLS_DB_PASSWORD: 'pw-493817' });
  assert.equal(r.status, 101);
  const lines = r.stderr.trim().split('\n');
  assert.match(lines.at(-2), /db_port/);
  assert.equal(lines.at(-1), 'the generated application context failed during creation');
  assert.doesNotMatch(r.stderr + r.stdout, /pw-493817/);
});

test('no display: status 101 with the reason', { timeout: 40000 }, () => {
  const env = { ...process.env };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const r = spawnSync(appBinary(), [], { env, encoding: 'utf8', timeout: 30000 });
  assert.equal(r.status, 101);
  assert.match(r.stderr, /^error while running qelto_tools application: /m);
});

const listening = (port) =>
  new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1');
    s.once('connect', () => (s.destroy(), resolve(true)));
    s.once('error', () => resolve(false));
  });

// WebKit opens a remote inspector on WEBKIT_INSPECTOR_SERVER; only --automation keeps it.
test('without --automation no inspector server is opened', { timeout: 60000 }, async () => {
  const screen = await display();
  try {
    for (const [args, expected] of [[[], false], [['--automation'], true]]) {
      const port = await freePort();
      const child = spawn(appBinary(), args, {
        env: { ...process.env, DISPLAY: screen.name, WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${port}` },
        stdio: 'ignore',
      });
      try {
        // WebKit opens the server with the web context, before the window is shown.
        await until(() => windowsOn(screen.name).some((w) => w.title === 'qelto_tools'), Boolean, {
          timeoutMs: 30000,
          what: `the window of args ${JSON.stringify(args)}`,
        });
        if (expected) await until(() => listening(port), Boolean, { what: `the inspector on port ${port}` });
        else assert.equal(await listening(port), false, `an inspector on port ${port} without --automation`);
      } finally {
        child.kill('SIGKILL');
      }
      // The next start is seen by its own window, not this one's.
      await until(() => windowsOn(screen.name).some((w) => w.title === 'qelto_tools'), (shown) => !shown, {
        what: 'the killed window to go',
      });
    }
  } finally {
    screen.stop();
  }
});

// Without a display: an option that opened the window would end in status 101 instead.
test('--version and --help answer without a window; any other argument is status 2', { timeout: 40000 }, () => {
  const env = { ...process.env };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const version = /project\(qelto_tools VERSION ([0-9.]+)/.exec(fs.readFileSync(path.join(ROOT, 'CMakeLists.txt'), 'utf8'))[1];
  // The keys of the README's settings table (its own section: other tables list commands).
  const readme = fs.readFileSync(path.join(ROOT, 'README.md'), 'utf8');
  const settingsSection = readme.slice(readme.indexOf('\n## Settings\n'), readme.indexOf('\n## ', readme.indexOf('\n## Settings\n') + 1));
  const readmeKeys = [...settingsSection.matchAll(/^\| `([a-z_]+)` \|/gm)].map((m) => m[1]);
  assert.ok(readmeKeys.length >= 9, 'the README settings table');
  const cases = [
    [['--version'], 0, `qelto_tools ${version}\n`, ''],
    [['--automation', '--version'], 0, `qelto_tools ${version}\n`, ''],
    [['--help'], 0, /^Usage: qelto_tools \[--automation\]\n/, ''],
    [['-h'], 0, /^Usage: qelto_tools /, ''],
    [['--bogus'], 2, '', "qelto_tools: unknown option '--bogus'\nTry 'qelto_tools --help' for more information.\n"],
    [['--help', '--bogus'], 2, '', /unknown option '--bogus'/],
    [['settings.toml'], 2, '', /^qelto_tools: unexpected argument 'settings.toml'\n/],
    [['--version=1'], 2, '', /unknown option '--version=1'/],
  ];
  for (const [args, status, stdout, stderr] of cases) {
    const r = spawnSync(appBinary(), args, { env, encoding: 'utf8', timeout: 30000 });
    const what = JSON.stringify(args);
    assert.equal(r.status, status, `${what}: ${r.stderr}`);
    (typeof stdout === 'string' ? assert.equal : assert.match)(r.stdout, stdout, what);
    (typeof stderr === 'string' ? assert.equal : assert.match)(r.stderr, stderr, what);
  }
  const help = spawnSync(appBinary(), ['--help'], { env, encoding: 'utf8' }).stdout;
  for (const needed of ['--automation', 'QELTO_TOOLS_CONFIG', 'XDG_CONFIG_HOME/qelto_tools/settings.toml', 'QELTO_TOOLS_<KEY>', ...readmeKeys]) {
    assert.ok(help.includes(needed), `--help does not mention ${needed}`);
  }
});
