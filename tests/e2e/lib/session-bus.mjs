// The desktop around the application in the whole-window tests: a private session bus with
// private HOME and XDG folders (world.mjs secretService) and on it qelto_fake_desktop, which
// answers as the notification server and the settings portal. A test sees the notifications the
// application sends, clicks them as the user would, and switches the desktop's colour scheme.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';

import { appBinary } from './app.mjs';
import { secretService } from './world.mjs';

export function fakeDesktopBinary() {
  const dir = process.env.QELTO_BUILD_DIR || path.dirname(path.dirname(appBinary()));
  const p = path.join(dir, 'tests/qelto_fake_desktop');
  if (!fs.existsSync(p)) throw new Error(`qelto_fake_desktop not found: ${p}`);
  return p;
}

// Starts the bus (in secretService's `mode`: "bus", or "keyring" for a Secret Service on it as
// well) and the fake desktop on it, whose colour scheme is `colorScheme` (0 no preference,
// 1 dark, 2 light). Answers once both of its names are owned:
//   env                      the environment that puts a process on this bus (and in its HOME)
//   notifications()          the Notify calls so far, as qelto_fake_desktop prints them:
//                            { id, replaces_id, app_name, app_icon, summary, body,
//                              actions: [key, label, …], hints: {…}, expire_timeout }
//   waitForNotification(predicate, timeoutMs)   the first of them, earlier ones included, for
//                            which predicate holds
//   withdrawn()              the ids the application closed with CloseNotification
//   invoke(id, action)       the user clicks `action` of notification `id` ("default": the
//                            notification itself); ActionInvoked then NotificationClosed
//   setColorScheme(n)        the user switches the colour scheme; SettingChanged
//                            (both resolve once the signals are on the bus)
//   stop()
export async function fakeDesktop({ colorScheme = 0, mode = 'bus' } = {}) {
  const binary = fakeDesktopBinary();
  const bus = secretService(mode);
  const child = spawn(binary, ['--color-scheme', String(colorScheme)], {
    env: { ...process.env, ...bus.env },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  let ended = null;
  // 'close': after its output has been read to the end.
  const exited = new Promise((resolve) => child.once('close', resolve));

  const events = [];
  const acks = []; // done or error, one for each command, in the order they were sent
  const waiters = new Set();
  const settle = () => {
    for (const w of waiters) {
      const found = w.find();
      if (found !== undefined) {
        waiters.delete(w);
        clearTimeout(w.timer);
        w.resolve(found);
      } else if (ended) {
        waiters.delete(w);
        clearTimeout(w.timer);
        w.reject(new Error(`${w.what}: qelto_fake_desktop ended (${ended}): ${stderr}`));
      }
    }
  };
  // Resolves with what find() answers once it is not undefined.
  const waitUntil = (find, timeoutMs, what) =>
    new Promise((resolve, reject) => {
      const w = { find, resolve, reject, what };
      w.timer = setTimeout(() => {
        waiters.delete(w);
        reject(new Error(`${what}: nothing within ${timeoutMs} ms`));
      }, timeoutMs);
      waiters.add(w);
      settle();
    });

  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    const event = JSON.parse(line);
    (event.event === 'done' || event.event === 'error' ? acks : events).push(event);
    settle();
  });
  child.once('close', (code, signal) => {
    ended = signal ?? `status ${code}`;
    settle();
  });

  const of = (kind) => events.filter((e) => e.event === kind);
  let sent = 0;
  const command = async (line) => {
    const n = sent++;
    child.stdin.write(`${line}\n`);
    const ack = await waitUntil(() => acks[n], 10000, line);
    if (ack.event === 'error') throw new Error(`${line}: ${ack.message}`);
  };

  let stopped = false;
  const stop = async () => {
    if (stopped) return;
    stopped = true;
    if (!ended) {
      // The end of its input ends it; a signal only if that did not.
      child.stdin.end();
      const timer = setTimeout(() => child.kill('SIGTERM'), 5000);
      await exited;
      clearTimeout(timer);
    }
    bus.stop();
  };

  try {
    await waitUntil(() => events.find((e) => e.event === 'ready'), 10000, 'qelto_fake_desktop ready');
  } catch (e) {
    await stop();
    throw e;
  }

  return {
    env: bus.env,
    notifications: () => of('notify'),
    waitForNotification: (predicate = () => true, timeoutMs = 10000) =>
      waitUntil(() => of('notify').find(predicate), timeoutMs, 'a notification'),
    withdrawn: () => of('close').map((e) => e.id),
    invoke: (id, action) => command(`invoke ${id} ${action}`),
    setColorScheme: (n) => command(`color-scheme ${n}`),
    stop,
  };
}
