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
    // -noreset: the server would otherwise start over whenever its last client goes (a test's
    // killed app), and refuse the connections that come in meanwhile.
    const xvfb = spawn('Xvfb', [`:${n}`, '-screen', '0', '1280x1024x24', '-nolisten', 'tcp', '-noreset'], {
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

// The mapped top-level X windows of `display`, as xwininfo lists them: id, title, size.
export function windowsOn(display) {
  const xwininfo = (...args) =>
    execFileSync('xwininfo', args, {
      env: { ...process.env, DISPLAY: display },
      encoding: 'utf8',
      stdio: ['ignore', 'pipe', 'pipe'],
    });
  // Windows come and go while they are looked at (GTK makes and drops short-lived windows as it
  // starts; a killed program's windows go a moment later): xwininfo then fails on the one that
  // went. A window gone is not mapped, and a listing that met one is taken again.
  const gone = (e) => /No such window|Bad ?(Window|Drawable)|Can't get translated coordinates/.test(String(e.stderr));
  const viewable = (id) => {
    try {
      return /Map State: IsViewable/.test(xwininfo('-id', id));
    } catch (e) {
      if (gone(e)) return false;
      throw e;
    }
  };
  for (let attempt = 1; ; ++attempt) {
    let listing;
    try {
      listing = xwininfo('-root', '-children');
    } catch (e) {
      if (gone(e) && attempt < 20) continue;
      throw e;
    }
    return [...listing.matchAll(/^\s+(0x[0-9a-f]+) "([^"]*)": \(.*\)\s+(\d+)x(\d+)\+/gm)]
      .filter((m) => viewable(m[1]))
      .map((m) => ({ id: m[1], title: m[2], width: Number(m[3]), height: Number(m[4]) }));
  }
}

// Starts WebKitWebDriver on a free loopback port with `args`; answers the process, its address
// once it answers, and what it wrote (stdout, stderr).
async function startDriver(args, env) {
  const port = await freePort();
  const driver = spawn('WebKitWebDriver', [`--port=${port}`, ...args], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const log = { stdout: '', stderr: '' };
  driver.stdout.on('data', (d) => (log.stdout += d));
  driver.stderr.on('data', (d) => (log.stderr += d));
  const base = `http://127.0.0.1:${port}`;
  for (let i = 0; ; ++i) {
    try {
      await request(base, 'GET', '/status');
      return { driver, base, log };
    } catch (e) {
      if (i > 100 || driver.exitCode !== null) {
        driver.kill('SIGTERM');
        throw new Error(`WebKitWebDriver did not start: ${log.stderr}`);
      }
      await sleep(100);
    }
  }
}

// Where the app keeps its window's size and zoom: a fresh folder for each launch unless `env`
// names one, so that no test starts with the window another one left.
function withStateFolder(env) {
  if (env.XDG_STATE_HOME) return env;
  return { ...env, XDG_STATE_HOME: fs.mkdtempSync(path.join(os.tmpdir(), 'qelto-e2e-state-')) };
}

// Options: binary (defaults to the app, or a wrapper around it), args (before --automation),
// env (extra environment).
export async function launch({ binary = appBinary(), args = [], env = {} } = {}) {
  const children = [];
  const display = await startDisplay(children);
  // WebKitWebDriver starts the browser with its own environment and output streams, so `env`
  // reaches the app and the app's output arrives here.
  const { driver, base, log } = await startDriver([], { ...process.env, ...withStateFolder(env), DISPLAY: display });
  children.push(driver);
  const session = await Session.create(base, {
    'webkitgtk:browserOptions': { binary, args: [...args, '--automation'] },
  });

  return {
    session,
    display,
    // Everything the driver and the app wrote so far.
    output: () => ({ stdout: log.stdout, stderr: log.stderr }),
    windows: () => windowsOn(display),
    async close() {
      await session.delete().catch(() => {});
      for (const c of children.reverse()) c.kill('SIGTERM');
    },
  };
}

// Starts the app itself, with --automation and its remote inspector on a free loopback port, and
// attaches WebKitWebDriver to it (--target) instead of letting the driver start it. For a test in
// which the app restarts itself: the new process has the same arguments and environment, so it
// listens on the same port, and attach() makes a session with whichever process is there.
// `env` is added to this process's environment, from which every QELTO_TOOLS_* variable is taken
// out first: the app starts with no settings but those given.
export async function launchAttached({ binary = appBinary(), env = {} } = {}) {
  const children = [];
  const display = await startDisplay(children);
  const inspector = await freePort();
  // Marks the processes of this launch, so those that a restart started can be found.
  const mark = `QELTO_E2E_LAUNCH=${process.pid}-${inspector}`;
  const base = Object.fromEntries(Object.entries(process.env).filter(([k]) => !k.startsWith('QELTO_TOOLS_')));
  const appEnv = {
    ...base,
    ...withStateFolder(env),
    DISPLAY: display,
    WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${inspector}`,
    [mark.split('=')[0]]: mark.split('=')[1],
  };
  const first = spawn(binary, ['--automation'], { env: appEnv, stdio: ['ignore', 'pipe', 'pipe'] });
  let stdout = '';
  let stderr = '';
  first.stdout.on('data', (d) => (stdout += d));
  first.stderr.on('data', (d) => (stderr += d));
  const exited = new Promise((resolve) => first.once('exit', (code, signal) => resolve({ code, signal })));

  // The processes of this launch that are running now (the first one, or one a restart started).
  const running = () =>
    fs
      .readdirSync('/proc')
      .filter((p) => /^\d+$/.test(p))
      .filter((p) => {
        try {
          return (
            fs.readFileSync(`/proc/${p}/comm`, 'utf8').trim() === 'qelto_tools' &&
            fs.readFileSync(`/proc/${p}/environ`, 'utf8').split('\0').includes(mark)
          );
        } catch {
          return false;
        }
      })
      .map(Number);

  const drivers = [];
  let session;
  async function attach() {
    const { driver, base } = await startDriver([`--target=127.0.0.1:${inspector}`], appEnv);
    drivers.push(driver);
    // The app opens its inspector port a moment after it starts.
    for (let i = 0; ; ++i) {
      try {
        session = await Session.create(base, {});
        return session;
      } catch (e) {
        if (i > 100) throw e;
        await sleep(200);
      }
    }
  }
  await attach();

  return {
    get session() {
      return session;
    },
    display,
    attach,
    running,
    // How the first process ended: { code, signal }.
    exited,
    // Everything the app's processes wrote so far (a restarted one keeps the same streams).
    output: () => ({ stdout, stderr }),
    async close() {
      await session?.delete().catch(() => {});
      for (const d of drivers) d.kill('SIGTERM');
      for (const pid of running()) process.kill(pid, 'SIGTERM');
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
