// Accessibility of the real window: axe-core audits the login view, the settings view, the
// work-order view (signed in, with work orders in the list) and, while a batch runs, its progress
// and the question asked when the window is closed, in the light style and in the dark one (GTK's
// dark theme: WebKitGTK then reports prefers-color-scheme dark), against the stand-in service and
// a real PostgreSQL cluster; serious and critical findings fail, low contrast included. A
// screenshot of each goes to the artifacts. The tests of a style run in order and build on each
// other.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { audit, explain } from './lib/axe.mjs';
import { appBinary, launch, saveScreenshot } from './lib/app.mjs';
import { button, type, until, waitForCards } from './lib/ui.mjs';
import { database, randomWord, standin } from './lib/world.mjs';

const UPDATE = '/admin/workorder/ajax_update';
const closeHelper = path.join(path.dirname(path.dirname(appBinary())), 'tests/qelto_close_window');

const user = `e2e_${randomWord(10).toLowerCase()}`;
const password = `pw-${randomWord(16)}`;

let db;
let service;

before(async () => {
  db = database();
  service = await standin({ accounts: [{ user, password, display: 'Ada' }] });
}, { timeout: 120000 });

after(async () => {
  await service?.stop();
  db?.stop();
});

const STYLES = [
  { name: 'light', dark: false, env: { GTK_THEME: 'Adwaita' }, firstCode: 81001 },
  { name: 'dark', dark: true, env: { GTK_THEME: 'Adwaita:dark' }, firstCode: 82001 },
];

// Audits the page and saves its screenshot; answers what counts against it.
async function check(session, style, view) {
  const found = await audit(session);
  await saveScreenshot(session, `e2e-a11y-${view}-${style.name}`);
  return found;
}

const expectClean = (found, view) => assert.deepEqual(found.map((v) => v.id), [], `${view} view:\n${explain(found)}`);

for (const style of STYLES) {
  describe(`${style.name} style`, () => {
    let app;
    let session;

    before(async () => {
      app = await launch({ env: { ...service.env, ...db.env, ...style.env } });
      session = app.session;
      await session.waitFor("return location.pathname === '/login' && !!document.querySelector('.login-card')", 30000);
    }, { timeout: 120000 });

    after(async () => app?.close());

    test('the page takes the style of the desktop', { timeout: 30000 }, async () => {
      const shown = await session.execute(`return {
        dark: document.documentElement.classList.contains('dark'),
        query: matchMedia('(prefers-color-scheme: dark)').matches,
        background: getComputedStyle(document.body).backgroundColor,
      }`);
      assert.deepEqual(
        { dark: shown.dark, query: shown.query },
        { dark: style.dark, query: style.dark },
      );
      assert.equal(shown.background, style.dark ? 'rgb(10, 10, 10)' : 'rgb(240, 242, 245)');
    });

    test('the login view', { timeout: 90000 }, async () => {
      expectClean(await check(session, style, 'login'), 'login');
    });

    test('the settings view', { timeout: 90000 }, async () => {
      await (await session.find(button('设置'))).click();
      await session.waitFor("return location.pathname === '/settings' && document.querySelectorAll('section.settings-group').length === 3");
      const found = await check(session, style, 'settings');
      await (await session.find(button('返回'))).click();
      await session.waitFor("return location.pathname === '/login' && !!document.querySelector('.login-card')");
      expectClean(found, 'settings');
    });

    let codes;
    test('the work-order view with work orders in the list', { timeout: 120000 }, async () => {
      await type(session, '用户名', user);
      await type(session, '密码', password);
      await (await session.find(button('登录'))).click();
      await session.waitFor("return location.pathname === '/workorder' && !!document.querySelector('.welcome')", 20000);
      codes = [0, 1, 2].map((i) => String(style.firstCode + i));
      for (const [i, code] of codes.entries()) {
        const r = await session.settle(
          `window.__QELTO__.invoke('insert_workorder', { code: '${code}', n2n: '3301010${i}', q: '影厅${i + 1}号无法放映', a: '已远程处理' })`,
        );
        assert.deepEqual(r, { ok: true, value: null }, code);
      }
      await (await session.find({ css: '.refresh' })).click();
      await waitForCards(session, (c) => codes.every((code) => c.some((x) => x.gdid === code)), 'the new cards');
      // The sign-in toast is gone: the view is audited as it stays.
      await session.waitFor("return document.querySelectorAll('.el-message').length === 0", 20000);
      const found = await check(session, style, 'workorder');
      await session.execute("document.querySelector('.order-card').scrollIntoView(); return null");
      await saveScreenshot(session, `e2e-a11y-workorder-list-${style.name}`);
      expectClean(found, 'work-order');
    });

    test('a running batch: its progress, and the question when the window is closed', { timeout: 120000 }, async () => {
      const order = (await waitForCards(session, (c) => c.length >= codes.length)).map((c) => c.gdid);
      // The close of the first item waits at the service until the test lets it answer.
      await service.fault(UPDATE, { hold: true, when_form: [['id', order[0]]] });
      await (await session.find(button('全选'))).click();
      await waitForCards(session, (c) => c.every((x) => x.checked), 'every card ticked');
      await (await session.find(button('结束选中'))).click();
      await session.waitFor("return !!document.querySelector('.batch-line')");
      const progress = await check(session, style, 'batch');

      // The window manager's close button: WM_DELETE_WINDOW to the app's window.
      const window = app.windows().find((w) => w.title === 'qelto_tools');
      execFileSync(closeHelper, [window.id], { env: { ...process.env, DISPLAY: app.display } });
      await session.waitFor("return !!document.querySelector('.exit-dialog .exit-question')");
      const name = await session.execute(
        "return document.getElementById(document.querySelector('.exit-dialog').closest('[role=dialog]').getAttribute('aria-labelledby'))?.textContent ?? null",
      );
      const question = await check(session, style, 'exit-question');
      await (await session.find({ xpath: "//div[contains(@class,'exit-dialog')]//button[normalize-space(.)='取消']" })).click();
      await service.release();
      await until(() => session.execute("return document.querySelectorAll('.batch-line, .exit-dialog').length"), (n) => n === 0, {
        what: 'the batch to end',
      });

      expectClean(progress, 'batch progress');
      assert.equal(name, '确认退出');
      expectClean(question, 'exit question');
    });
  });
}
