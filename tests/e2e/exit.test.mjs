// Ending the window while work orders are being sent: a running batch asks first and finishes the
// item under way (its step at the service and its mark) before the process ends; steps that an
// ended process left unrecorded are shown at the next sign-in. Against the stand-in service and a
// real PostgreSQL cluster; the tests run in order.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { appBinary, launch, saveScreenshot, statusWrapper } from './lib/app.mjs';
import { button, logLines, type, until, waitForCards } from './lib/ui.mjs';
import { database, randomWord, standin } from './lib/world.mjs';

const user = `e2e_${randomWord(10).toLowerCase()}`;
const password = `pw-${randomWord(16)}`;
const UPDATE = '/admin/workorder/ajax_update';
const ITEMS = 5;

let db;
let service;
let app;
let session;
let statusFile;
let order; // the codes of the batch, in the order it sends them

const closeHelper = path.join(path.dirname(path.dirname(appBinary())), 'tests/qelto_close_window');

// The window manager's close button: WM_DELETE_WINDOW to the app's window.
function pressCloseButton() {
  const window = app.windows().find((w) => w.title === 'qelto_tools');
  assert.ok(window, 'the window is not there');
  execFileSync(closeHelper, [window.id], { env: { ...process.env, DISPLAY: app.display } });
}

const status = () => (fs.existsSync(statusFile) ? fs.readFileSync(statusFile, 'utf8').trim() : '');

async function start(env = {}) {
  statusFile = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'qelto-status-')), 'status');
  app = await launch({ binary: statusWrapper(statusFile), env: { ...service.env, ...db.env, ...env } });
  session = app.session;
  await session.waitFor("return location.pathname === '/login' && !!document.querySelector('.login-card')", 30000);
  await type(session, '用户名', user);
  await type(session, '密码', password);
  await (await session.find(button('登录'))).click();
  await session.waitFor("return location.pathname === '/workorder' && !!document.querySelector('.welcome')", 20000);
}

before(async () => {
  db = database();
  service = await standin({ accounts: [{ user, password, display: 'Eve' }] });
}, { timeout: 60000 });

after(async () => {
  await app?.close();
  await service?.stop();
  db?.stop();
});

const dialogText = () =>
  session.execute("return document.querySelector('.exit-dialog .exit-question')?.textContent.trim() ?? null");

test('closing the window during a batch asks; 退出 finishes the item under way, sends no other, and ends with status 0', { timeout: 180000 }, async () => {
  await start();
  for (let i = 1; i <= ITEMS; ++i) {
    const r = await session.settle(
      `window.__QELTO__.invoke('insert_workorder', { code: '${70000 + i}', n2n: '33010101', q: '故障${i}', a: '已处理${i}' })`,
    );
    assert.deepEqual(r, { ok: true, value: null });
  }
  await (await session.find({ css: '.refresh' })).click();
  order = (await waitForCards(session, (c) => c.length === ITEMS)).map((c) => c.gdid);
  // The second item's close is held at the service while the window is closed.
  await service.fault(UPDATE, { hold: true, when_form: [['id', order[1]]] });
  await service.clearRequests();
  await (await session.find(button('全选'))).click();
  await waitForCards(session, (c) => c.every((x) => x.checked), 'every card ticked');
  await (await session.find(button('结束选中'))).click();
  const updates = async () =>
    (await service.requests()).filter((r) => r.path === UPDATE).map((r) => Object.fromEntries(r.form).id);
  await until(updates, (u) => u.length === 2, { what: 'the held second close' });

  pressCloseButton();
  const question = '批量操作进行中（已处理 1/5 个），退出将取消剩余的工单。确定退出吗？';
  await until(dialogText, (t) => t === question, { what: 'the question' });
  await saveScreenshot(session, 'exit-question');
  // 取消: the window stays, the batch goes on.
  await (await session.find({ xpath: "//div[contains(@class,'exit-dialog')]//button[normalize-space(.)='取消']" })).click();
  await until(dialogText, (t) => t === null, { what: 'the question to go' });
  assert.ok(app.windows().some((w) => w.title === 'qelto_tools'));

  pressCloseButton();
  await until(dialogText, (t) => t === question, { what: 'the question again' });
  await (await session.find({ xpath: "//div[contains(@class,'exit-dialog')]//button[normalize-space(.)='退出']" })).click();
  await until(
    () => session.execute("return !!document.querySelector('.exit-dialog button.is-loading')"),
    (loading) => loading,
    { what: '退出 to wait' },
  );
  // The held close has not answered: the process waits for it.
  assert.equal(status(), '');
  await service.release();
  await until(status, (s) => s !== '', { timeoutMs: 30000, what: 'the process to end' });
  assert.equal(status(), '0');

  assert.deepEqual(await updates(), order.slice(0, 2));
  // Nothing is left in the journal: both steps were recorded.
  const journal = path.join(service.env.XDG_STATE_HOME, 'qelto_tools', 'journal');
  assert.equal(fs.existsSync(journal) ? fs.readFileSync(journal, 'utf8') : '', '');
  await app.close();
  app = null;
});

test('a step an ended process left unrecorded is logged at sign-in and tags its card 状态未知 until dismissed', { timeout: 120000 }, async () => {
  // What a process killed between a close and its mark leaves: an entry of a process of another
  // boot.
  const folder = path.join(service.env.XDG_STATE_HOME, 'qelto_tools');
  fs.mkdirSync(folder, { recursive: true, mode: 0o700 });
  const code = order[3];
  fs.writeFileSync(
    path.join(folder, 'journal'),
    `${JSON.stringify({ user, code, step: 'close', owner: 'another-boot/4242/1' })}\n`,
    { mode: 0o600 },
  );
  await start();
  await until(() => logLines(session), (l) => l.includes(`上次退出时未完成: 工单 ${code} 关闭 可能已发送，但未记录`), {
    what: 'the log line',
  });
  const tagged = await waitForCards(session, (c) => c.length === ITEMS);
  // The batch that the window's end cut short: the item under way was marked, no later one.
  assert.deepEqual(
    Object.fromEntries(tagged.map((c) => [c.gdid, c.tags[2]])),
    Object.fromEntries(order.map((c, i) => [c, i < 2 ? '已关闭' : '未关闭'])),
  );
  assert.deepEqual(
    tagged.filter((c) => c.tags.includes('状态未知')).map((c) => c.gdid),
    [code],
  );
  await session.execute("document.querySelector('.unknown-tag').scrollIntoView({ block: 'center' }); return null");
  await saveScreenshot(session, 'exit-unknown-state');
  await (
    await session.find({ css: '.unknown-tag .el-tag__close' })
  ).click();
  await waitForCards(session, (c) => c.every((x) => !x.tags.includes('状态未知')), 'the tag to go');
  assert.equal(fs.readFileSync(path.join(folder, 'journal'), 'utf8'), '');
});
