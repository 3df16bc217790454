// The window and the page origin, as the user and the page see them.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { launch, saveScreenshot } from './lib/app.mjs';

let app;
before(async () => {
  app = await launch();
}, { timeout: 60000 });
after(async () => app?.close());

test('one window titled "qelto_tools" with an 800 x 600 page area', { timeout: 30000 }, async () => {
  const { session } = app;
  assert.deepEqual(await session.windowHandles().then((h) => h.length), 1);
  const rect = await session.windowRect();
  assert.equal(rect.width, 800);
  assert.equal(rect.height, 600);
  assert.deepEqual(await session.execute('return [innerWidth, innerHeight]'), [800, 600]);

  const shown = app.windows().filter((w) => w.title === 'qelto_tools');
  assert.equal(shown.length, 1, JSON.stringify(app.windows()));
  assert.equal(shown[0].width, 800);
  assert.equal(shown[0].height, 600);
  await saveScreenshot(session, 'e2e-window-start');
});

test('the page is served from the root of the private origin and routed', { timeout: 30000 }, async () => {
  const { session } = app;
  await session.waitFor("return document.readyState === 'complete'");
  assert.match(await session.url(), /^qelto:\/\/app\//);
  const placeholder = await session.execute(
    "return document.body.innerText.includes('built without the UI')",
  );
  if (placeholder) {
    assert.equal(await session.execute('return location.pathname'), '/');
  } else {
    // The page's router redirects the root to the login view.
    await session.waitFor("return location.pathname === '/login'", 15000, 'route /login');
  }
  assert.ok(await session.execute("return document.getElementById('app') !== null"));
});

test('assets come with their content types; routes and unknown paths get the skeleton', { timeout: 30000 }, async () => {
  const { session } = app;
  const fetched = await session.settle(`(async () => {
    const get = async (p) => {
      const r = await fetch(p, { mode: 'cors' });
      const body = await r.text();
      return { status: r.status, type: r.headers.get('content-type'), doctype: body.startsWith('<!doctype html>') || body.startsWith('<!DOCTYPE html>') };
    };
    const scripts = [...document.querySelectorAll('script[src]')].map((s) => new URL(s.src).pathname);
    // The entry script, which the page's loader imports once the pre-rendered view is drawn.
    for (const s of document.querySelectorAll('script:not([src])')) {
      for (const m of s.textContent.matchAll(/import\('([^']+)'\)/g)) scripts.push(m[1]);
    }
    const styles = [...document.querySelectorAll('link[rel=stylesheet]')].map((l) => new URL(l.href).pathname);
    return {
      root: await get('/'), index: await get('/index.html'), login: await get('/login/'),
      unknown: await get('/no/such/thing'),
      scripts: await Promise.all(scripts.map(get)), styles: await Promise.all(styles.map(get)),
    };
  })()`);
  assert.ok(fetched.ok, fetched.error);
  const v = fetched.value;
  for (const key of ['root', 'index', 'login', 'unknown']) {
    assert.deepEqual(v[key], { status: 200, type: 'text/html', doctype: true }, key);
  }
  for (const s of v.scripts) assert.equal(s.type, 'text/javascript');
  for (const s of v.styles) assert.equal(s.type, 'text/css');
});

test('history.pushState works on the page origin', { timeout: 30000 }, async () => {
  const { session } = app;
  const r = await session.settle(`(() => {
    const before = location.pathname;
    history.pushState({}, '', '/workorder');
    const pushed = location.pathname;
    history.replaceState({}, '', before);
    return pushed;
  })()`);
  assert.deepEqual(r, { ok: true, value: '/workorder' });
});

test('navigation away from the page origin is refused', { timeout: 30000 }, async () => {
  const { session } = app;
  const before = await session.url();
  await session.execute("location.href = 'http://127.0.0.1:9/elsewhere'; return null");
  await new Promise((r) => setTimeout(r, 1000));
  assert.equal(await session.url(), before);
  assert.equal(await session.execute('return typeof window.__QELTO__.invoke'), 'function');
});
