// Starts the real executable under WebKitWebDriver for one test file: a display (the given
// $DISPLAY, else a private Xvfb), the driver on a free loopback port, and a session whose
// browser is qelto_tools started with --automation.

import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { Session, request } from './webdriver.mjs';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');

export function appBinary() {
  const dirs = [process.env.QELTO_BUILD_DIR, path.join(ROOT, 'build/test'), path.join(ROOT, 'build')];
  for (const d of dirs.filter(Boolean)) {
    const p = path.join(d, 'src/qelto_tools');
    if (fs.existsSync(p)) return p;
  }
  throw new Error('qelto_tools not found: set QELTO_BUILD_DIR to the build directory');
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function startDisplay(children) {
  if (process.env.DISPLAY) return process.env.DISPLAY;
  for (let n = 90 + (process.pid % 100); n < 400; n += 7) {
    if (fs.existsSync(`/tmp/.X11-unix/X${n}`) || fs.existsSync(`/tmp/.X${n}-lock`)) continue;
    const xvfb = spawn('Xvfb', [`:${n}`, '-screen', '0', '1280x1024x24', '-nolisten', 'tcp'], {
      stdio: 'ignore',
    });
    children.push(xvfb);
    for (let i = 0; i < 50; ++i) {
      if (fs.existsSync(`/tmp/.X11-unix/X${n}`)) return `:${n}`;
      if (xvfb.exitCode !== null) break;
      await sleep(100);
    }
  }
  throw new Error('no X display: set DISPLAY or install xvfb');
}

// A display for processes a test starts itself; stop() ends the Xvfb started for it, if any.
export async function display() {
  const children = [];
  const name = await startDisplay(children);
  return { name, stop: () => children.forEach((c) => c.kill('SIGTERM')) };
}

// Options: binary (defaults to the app, or a wrapper around it), args (before --automation),
// env (extra environment).
export async function launch({ binary = appBinary(), args = [], env = {} } = {}) {
  const children = [];
  const display = await startDisplay(children);
  const port = await freePort();
  // WebKitWebDriver starts the browser with its own environment and output streams, so `env`
  // reaches the app and the app's output arrives here.
  const driver = spawn('WebKitWebDriver', [`--port=${port}`], {
    env: { ...process.env, ...env, DISPLAY: display },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let driverLog = '';
  let stdout = '';
  driver.stdout.on('data', (d) => (stdout += d));
  driver.stderr.on('data', (d) => (driverLog += d));
  children.push(driver);

  const base = `http://127.0.0.1:${port}`;
  for (let i = 0; ; ++i) {
    try {
      await request(base, 'GET', '/status');
      break;
    } catch (e) {
      if (i > 100 || driver.exitCode !== null) throw new Error(`WebKitWebDriver did not start: ${driverLog}`);
      await sleep(100);
    }
  }
  const session = await Session.create(base, {
    'webkitgtk:browserOptions': { binary, args: [...args, '--automation'] },
  });

  return {
    session,
    display,
    // Everything the driver and the app wrote so far.
    output: () => ({ stdout, stderr: driverLog }),
    // The mapped top-level X windows of the display, as xwininfo lists them: id, title, size.
    windows() {
      const xwininfo = (...args) =>
        execFileSync('xwininfo', args, { env: { ...process.env, DISPLAY: display }, encoding: 'utf8' });
      return [...xwininfo('-root', '-children').matchAll(/^\s+(0x[0-9a-f]+) "([^"]*)": \(.*\)\s+(\d+)x(\d+)\+/gm)]
        .filter((m) => /Map State: IsViewable/.test(xwininfo('-id', m[1])))
        .map((m) => ({ id: m[1], title: m[2], width: Number(m[3]), height: Number(m[4]) }));
    },
    async close() {
      await session.delete().catch(() => {});
      for (const c of children.reverse()) c.kill('SIGTERM');
    },
  };
}

// A shell script that runs the app with the arguments it is given and writes its exit status
// to `statusFile`, so a test can see how the process ended.
export function statusWrapper(statusFile) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qelto-e2e-'));
  const script = path.join(dir, 'qelto_tools_wrapper');
  fs.writeFileSync(
    script,
    `#!/bin/sh\n"${appBinary()}" "$@"\necho $? > "${statusFile}"\n`,
    { mode: 0o755 },
  );
  return script;
}

// Saves a screenshot of the page as $QELTO_ARTIFACTS/NAME.png (default: artifacts/ at the top of
// the tree); answers the file's path.
export async function saveScreenshot(session, name) {
  const dir = process.env.QELTO_ARTIFACTS || path.join(ROOT, 'artifacts');
  fs.mkdirSync(dir, { recursive: true });
  const file = path.join(dir, `${name}.png`);
  fs.writeFileSync(file, Buffer.from(await session.screenshot(), 'base64'));
  return file;
}
