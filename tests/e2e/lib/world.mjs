// What the application talks to in the workflow tests: a real PostgreSQL cluster and the
// stand-in work-order service (qelto_standin) with its AI endpoint, both on loopback, and the
// environment that points the application at them.

import { execFileSync, spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { appBinary } from './app.mjs';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
const DB_KEYS = ['HOST', 'PORT', 'USER', 'PASSWORD', 'NAME'].map((k) => `QELTO_TOOLS_DB_${k}`);

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A text of letters and digits, for user names, passwords and keys that must not collide
// with earlier runs against the same cluster.
export function randomWord(length) {
  const alphabet = 'abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789';
  return [...crypto.randomBytes(length)].map((b) => alphabet[b % alphabet.length]).join('');
}

// The store settings of the cluster the test command exported, or of a private cluster started
// here (stopped by stop(), and in any case once this process has ended).
export function database() {
  if (DB_KEYS.every((k) => process.env[k])) {
    return { env: Object.fromEntries(DB_KEYS.map((k) => [k, process.env[k]])), stop() {} };
  }
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qelto-e2e-pg-'));
  const script = path.join(ROOT, 'scripts/pg-cluster.sh');
  const out = execFileSync(script, ['start', dir, '--watch', String(process.pid)], {
    encoding: 'utf8',
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const env = Object.fromEntries([...out.matchAll(/^export (QELTO_TOOLS_DB_\w+)=(.*)$/gm)].map((m) => [m[1], m[2]]));
  return {
    env,
    stop() {
      try {
        execFileSync(script, ['stop', dir], { stdio: 'ignore' });
      } finally {
        fs.rmSync(dir, { recursive: true, force: true });
      }
    },
  };
}

// A private session bus with private HOME and XDG folders, and in mode "keyring" a real Secret
// Service on it (tests/support/secret-service.sh); stopped by stop(), and in any case once this
// process has ended. `env` points a process at it.
export function secretService(mode = 'keyring') {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qelto-e2e-secrets-'));
  const script = path.join(ROOT, 'tests/support/secret-service.sh');
  const out = execFileSync(script, ['start', dir, mode, '--watch', String(process.pid)], {
    encoding: 'utf8',
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const env = Object.fromEntries([...out.matchAll(/^export (\w+)='?([^'\n]*)'?$/gm)].map((m) => [m[1], m[2]]));
  return {
    env,
    // A secret as another program of the desktop finds it in the keyring; null when none.
    lookup(key) {
      try {
        return execFileSync('secret-tool', ['lookup', 'application', 'qelto_tools', 'key', key], {
          env: { ...process.env, ...env },
          encoding: 'utf8',
        });
      } catch {
        return null;
      }
    },
    stop() {
      try {
        execFileSync(script, ['stop', dir], { stdio: 'ignore' });
      } finally {
        fs.rmSync(dir, { recursive: true, force: true });
      }
    },
  };
}

export function standinBinary() {
  const app = appBinary();
  const p = path.join(path.dirname(path.dirname(app)), 'tests/qelto_standin');
  if (!fs.existsSync(p)) throw new Error(`qelto_standin not found next to the app: ${p}`);
  return p;
}

// Starts qelto_standin with the given accounts ({user, password, display}) and cinemas
// ({code, platformId, token}). Answers the ports, the environment that sends the application to
// it, and the control calls of the stand-in.
export async function standin({ accounts, cinemas, firstId } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qelto-e2e-standin-'));
  const portsFile = path.join(dir, 'ports');
  const aiKey = randomWord(39);
  const args = ['--ports-file', portsFile];
  for (const a of accounts ?? []) args.push('--account', `${a.user}:${a.password}:${a.display}`);
  for (const c of cinemas ?? []) args.push('--cinema', `${c.code}:${c.platformId}:${c.token}`);
  if (firstId !== undefined) args.push('--first-id', String(firstId));
  const child = spawn(standinBinary(), args, {
    env: { ...process.env, QELTO_STANDIN_AI_KEY: aiKey },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));

  for (let i = 0; !fs.existsSync(portsFile); ++i) {
    if (child.exitCode !== null || i > 300) {
      child.kill('SIGTERM');
      throw new Error(`qelto_standin did not start: ${stderr}`);
    }
    await sleep(100);
  }
  const ports = Object.fromEntries(
    [...fs.readFileSync(portsFile, 'utf8').matchAll(/^(\w+)=(\d+)$/gm)].map((m) => [m[1], Number(m[2])]),
  );
  const http = ports.QELTO_STANDIN_HTTP_PORT;
  const https = ports.QELTO_STANDIN_HTTPS_PORT;

  const control = async (method, p, body) => {
    const res = await fetch(`http://127.0.0.1:${http}${p}`, {
      method,
      headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const json = await res.json();
    if (!res.ok) throw new Error(`stand-in ${p}: ${res.status} ${JSON.stringify(json)}`);
    return json;
  };

  const configDir = path.join(dir, 'config');
  fs.mkdirSync(configDir, { mode: 0o700 });
  const stateDir = path.join(dir, 'state');

  return {
    http,
    https,
    aiKey,
    // Settings of the application: this stand-in, its AI endpoint and its test CA; no settings
    // file of the person running the tests is read.
    env: {
      XDG_CONFIG_HOME: configDir,
      // The journal of steps under way: this test's own.
      XDG_STATE_HOME: stateDir,
      QELTO_TOOLS_CONFIG: '',
      QELTO_TOOLS_SERVICE_HOST: 'qelto.test',
      QELTO_TOOLS_AI_HOST: 'ai.qelto.test',
      QELTO_TOOLS_AI_API_KEY: aiKey,
      QELTO_TOOLS_CA_FILE: path.join(ROOT, 'tests/fixtures/tls/ca.pem'),
      QELTO_TOOLS_CONNECT_TO: [
        `qelto.test:80:127.0.0.1:${http}`,
        `qelto.test:443:127.0.0.1:${https}`,
        `ai.qelto.test:443:127.0.0.1:${https}`,
      ].join(','),
    },
    // The next request to `p` misbehaves as `fault` says (fields of Fault in standin.hpp).
    fault: (p, fault) => control('POST', '/__control/fault', { path: p, fault }),
    ai: (answer) => control('POST', '/__control/ai', { answer }),
    requests: () => control('GET', '/__control/requests'),
    clearRequests: () => control('POST', '/__control/clear', {}),
    // Lets every request held by a { hold: true } fault answer.
    release: () => control('POST', '/__control/release', {}),
    workOrders: () => control('GET', '/__control/work_orders'),
    // Every session ends, as when the service's sessions time out.
    forgetSessions: () => control('POST', '/__control/forget_sessions', {}),
    get running() {
      return child.exitCode === null && child.signalCode === null;
    },
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        const ended = new Promise((r) => child.once('exit', r));
        child.kill('SIGTERM');
        await ended;
      }
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}
