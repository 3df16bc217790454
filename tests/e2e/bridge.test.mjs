// The command bridge as the page sees it: window.__QELTO__.invoke(cmd, args, options).
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { launch } from './lib/app.mjs';

let app;
before(async () => {
  app = await launch();
  await app.session.waitFor("return document.readyState === 'complete'");
}, { timeout: 60000 });
after(async () => app?.close());

const invoke = (cmd, args) =>
  app.session.settle(`window.__QELTO__.invoke(${JSON.stringify(cmd)}, ${JSON.stringify(args)})`);

test('get_cookie answers null before any login', { timeout: 30000 }, async () => {
  assert.deepEqual(await invoke('get_cookie', {}), { ok: true, value: null });
});

test('failures reject with the error text itself', { timeout: 30000 }, async () => {
  assert.deepEqual(await invoke('Get_cookie', {}), {
    ok: false,
    error: 'Command Get_cookie not found',
    type: 'string',
  });
  const bad = await invoke('test_sleep', { ms: 5, tag: 'x' });
  assert.equal(bad.type, 'string');
  assert.equal(
    bad.error,
    'invalid args `ms` for command `test_sleep`: invalid type: integer `5`, expected a string',
  );
});

test('a message without the right key is never answered', { timeout: 30000 }, async () => {
  const r = await app.session.executeAsync(`
    const done = arguments[arguments.length - 1];
    const h = window.webkit.messageHandlers.qelto;
    const call = JSON.stringify({ cmd: 'get_cookie', args: {} });
    const posts = [
      h.postMessage({ key: 'not-the-key', call }),
      h.postMessage({ call }),
      h.postMessage(call),
    ].map((p) => p.then(() => 'answered', () => 'answered'));
    const pending = new Promise((r) => setTimeout(() => r('pending'), 1500));
    Promise.all(posts.map((p) => Promise.race([p, pending]))).then(done);`);
  assert.deepEqual(r, ['pending', 'pending', 'pending']);
  // The bridge still serves the page's own calls.
  assert.deepEqual(await invoke('get_cookie', {}), { ok: true, value: null });
});

test('overlapping calls both run and are answered in completion order', { timeout: 30000 }, async () => {
  const order = await app.session.executeAsync(`
    const done = arguments[arguments.length - 1];
    const seen = [];
    const call = (ms, tag) => window.__QELTO__.invoke('test_sleep', { ms: String(ms), tag })
      .then((v) => seen.push(v));
    Promise.all([call(1500, 'slow'), call(100, 'fast')]).then(() => done(seen), (e) => done(String(e)));`);
  assert.deepEqual(order, ['fast', 'slow']);
});

test('native events reach the page\'s listeners in order until they stop listening; nothing else can make one up', { timeout: 30000 }, async () => {
  const r = await app.session.executeAsync(`
    const done = arguments[arguments.length - 1];
    const q = window.__QELTO__;
    const seen = [];
    const stopA = q.listen('test-event', (p) => seen.push('a' + p.i));
    q.listen('test-event', () => { throw new Error('a failing handler stops no other'); });
    const stopB = q.listen('test-event', (p) => { seen.push('b' + p.i); if (p.i === 3) stopA(); });
    // Only calls carrying the bridge's key are taken.
    q.deliver('not-the-key', 'test-event', '{"i":99}');
    (async () => {
      const unheard = await q.invoke('test_emit', { name: 'nobody-listens', count: '5' });
      const count = await q.invoke('test_emit', { name: 'test-event', count: '5' });
      // Events are handed over before the answer of the command that emitted them.
      const before = seen.slice();
      stopB();
      await q.invoke('test_emit', { name: 'test-event', count: '2' });
      await new Promise((r) => setTimeout(r, 300));
      return { unheard, count, before, after: seen };
    })().then(done, (e) => done(String(e)));`);
  const expected = ['a1', 'b1', 'a2', 'b2', 'a3', 'b3', 'b4', 'b5'];
  assert.deepEqual(r, { unheard: 5, count: 5, before: expected, after: expected });
});
