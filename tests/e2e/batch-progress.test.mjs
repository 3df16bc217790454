// A long batch in the real window: its progress while it runs, the log line of a failing work
// order, 取消批量, and a log panel that follows its newest line. Against the stand-in service
// and a real PostgreSQL cluster; the tests run in order.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { launch, saveScreenshot } from './lib/app.mjs';
import { button, field, logLines, press, type, until, waitForCards } from './lib/ui.mjs';
import { database, randomWord, standin } from './lib/world.mjs';

const user = `e2e_${randomWord(10).toLowerCase()}`;
const password = `pw-${randomWord(16)}`;
const UPDATE = '/admin/workorder/ajax_update';
const ITEMS = 20;

let db;
let service;
let app;
let session;

before(async () => {
  db = database();
  service = await standin({ accounts: [{ user, password, display: 'Dora' }] });
  app = await launch({ env: { ...service.env, ...db.env } });
  session = app.session;
  await session.waitFor("return location.pathname === '/login' && !!document.querySelector('.login-card')", 30000);
}, { timeout: 120000 });

after(async () => {
  await app?.close();
  await service?.stop();
  db?.stop();
});

const updatesOf = async () =>
  (await service.requests())
    .filter((r) => r.path === UPDATE)
    .map((r) => Object.fromEntries(r.form).id);

// What the progress panel shows: one entry per batch, and whether 取消批量 is loading.
const panel = () =>
  session.execute(`return {
    lines: [...document.querySelectorAll('.batch-line')].map((l) =>
      [...l.querySelectorAll('.batch-texts span')].map((s) => s.textContent.trim())),
    loading: !!document.querySelector('.batch-cancel.is-loading'),
  }`);

test('sign in and record twenty work orders of today', { timeout: 90000 }, async () => {
  await type(session, '用户名', user);
  await type(session, '密码', password);
  await (await session.find(button('登录'))).click();
  await session.waitFor("return location.pathname === '/workorder' && !!document.querySelector('.welcome')", 20000);
  for (let i = 1; i <= ITEMS; ++i) {
    const code = String(60000 + i);
    const r = await session.settle(
      `window.__QELTO__.invoke('insert_workorder', { code: '${code}', n2n: '33010101', q: '影厅${i}号故障', a: '已处理${i}' })`,
    );
    assert.deepEqual(r, { ok: true, value: null }, code);
  }
  await (await session.find({ css: '.refresh' })).click();
  await waitForCards(session, (c) => c.length === ITEMS, `${ITEMS} cards`);
});

test('a 20-item batch shows its progress and the failing code; a cancel during the fifth item leaves the other fifteen untouched', { timeout: 180000 }, async () => {
  // 全选 takes the codes in the order of the list, and the batch sends them in that order.
  const order = (await waitForCards(session, (c) => c.length === ITEMS)).map((c) => c.gdid);
  const failing = order[2];
  // The stand-in holds the updates of the second, fourth and fifth items until the test lets
  // them answer, so that the panel stays at each of these counts for as long as the test looks,
  // and the cancel lands while the fifth item is under way.
  await service.fault(UPDATE, { hold: true, when_form: [['id', order[1]]] });
  await service.fault(UPDATE, { status: 500, when_form: [['id', failing]] });
  await service.fault(UPDATE, { hold: true, when_form: [['id', order[3]]] });
  await service.fault(UPDATE, { hold: true, when_form: [['id', order[4]]] });
  await service.clearRequests();

  await (await session.find(button('全选'))).click();
  await waitForCards(session, (c) => c.every((x) => x.checked), 'every card ticked');
  await (await session.find(button('结束选中'))).click();

  // While item i + 1's update is held, the panel shows i items done and the last one's code.
  const whileHeld = async (i) => {
    await until(updatesOf, (u) => u.includes(order[i]), {
      timeoutMs: 60000,
      what: `the update of item ${i + 1} to reach the service`,
    });
    const expected = [['结束选中', `批量进度: ${i}/${ITEMS}`, `当前工单: ${order[i - 1]}`]];
    await until(async () => (await panel()).lines, (l) => JSON.stringify(l) === JSON.stringify(expected), {
      timeoutMs: 30000,
      what: `the panel to show ${i}/${ITEMS}`,
    });
  };
  await whileHeld(1);
  await service.release();
  await whileHeld(3); // the third item, which failed, counts as handled
  await service.release();
  await whileHeld(4);
  assert.ok((await logLines(session)).includes(
    `工单 ${failing} 关闭失败: 远程关闭失败: HTTP status server error (500 Internal Server Error)`,
  ));
  await saveScreenshot(session, 'e2e-batch-progress');

  // The form is busy, 取消批量 is not; after the click it loads until the batch ends.
  assert.equal(await (await session.find(button('创建工单'))).enabled(), false);
  await (await session.find({ css: '.batch-cancel' })).click();
  await until(panel, (p) => p.loading, { what: '取消批量 to show that it is loading' });
  await service.release();

  const summary = `成功关闭 4/${ITEMS} 个工单（已取消，剩余 15 个未处理）`;
  const lines = await until(() => logLines(session), (l) => l.at(-1) === summary, {
    timeoutMs: 30000,
    what: 'the summary of the cancelled batch',
  });
  assert.deepEqual(lines.slice(-3), [
    `开始批量关闭 ${ITEMS} 个工单...`,
    `工单 ${failing} 关闭失败: 远程关闭失败: HTTP status server error (500 Internal Server Error)`,
    summary,
  ]);
  assert.deepEqual((await panel()).lines, []);

  // The service got the first five and nothing after; the store marked the four that went through.
  assert.deepEqual(await updatesOf(), order.slice(0, 5));
  const cards = await waitForCards(session, (c) => c.length === ITEMS && c.every((x) => !x.checked), 'the reloaded list');
  const closed = new Map(cards.map((c) => [c.gdid, c.tags[2]]));
  for (const [i, code] of order.entries()) {
    assert.equal(closed.get(code), i < 5 && code !== failing ? '已关闭' : '未关闭', code);
  }
});

test('the log panel follows its newest line unless scrolled up, and again once back at the end', { timeout: 60000 }, async () => {
  const log = await session.find(field('日志'));
  const geometry = () =>
    session.execute('const e = arguments[0]; return { top: e.scrollTop, height: e.scrollHeight, client: e.clientHeight }', log);
  const atEnd = (g) => g.height - g.top - g.client <= 2;
  const addLine = () => press(session, '反馈工单', '请输入要反馈的工单ID');
  // The user turns the mouse wheel over the log once, by far more than its height (a disabled
  // text area still scrolls), and watches it get there: the scroll may be animated.
  const wheel = async (deltaY, arrived, what) => {
    await session.execute('arguments[0].scrollIntoView({ block: "center" })', log);
    await session.wheel(log, deltaY);
    await until(geometry, arrived, { timeoutMs: 10000, what: `the log scrolled to ${what}` });
  };

  for (let i = 0; i < 3; ++i) await addLine();
  let g = await geometry();
  assert.ok(g.height > g.client, `the log overflows its ${g.client} px: ${JSON.stringify(g)}`);
  assert.ok(atEnd(g), JSON.stringify(g));

  await wheel(-2000, (x) => x.top === 0, 'its first line');
  await addLine();
  await addLine();
  g = await geometry();
  assert.equal(g.top, 0);

  // Lines were added while it was scrolled up: the wheel still reaches the newest.
  await wheel(2000, atEnd, 'its newest line');
  await addLine();
  g = await geometry();
  assert.ok(g.top > 0 && atEnd(g), JSON.stringify(g));
});
