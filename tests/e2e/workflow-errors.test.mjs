// What the user sees in the real window when things go wrong: no session yet, a cinema the
// service cannot find, a broken answer, a failing AI endpoint, and the service gone. Against the
// stand-in service and a real PostgreSQL cluster; the tests run in order.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { launch } from './lib/app.mjs';
import { button, field, fieldValue, logLines, press, type, waitForCards, waitForToast } from './lib/ui.mjs';
import { database, randomWord, standin } from './lib/world.mjs';

const user = `e2e_${randomWord(10).toLowerCase()}`;
const password = `pw-${randomWord(16)}`;
const cinema = { code: '33010101', platformId: '501', token: `tok${randomWord(12)}` };
const FIRST_ID = 81001;

let db;
let service;
let app;
let session;

before(async () => {
  db = database();
  service = await standin({
    accounts: [{ user, password, display: 'Carol' }],
    cinemas: [cinema],
    firstId: FIRST_ID,
  });
  app = await launch({ env: { ...service.env, ...db.env } });
  session = app.session;
  await session.waitFor("return location.pathname === '/login' && !!document.querySelector('.login-card')", 30000);
}, { timeout: 120000 });

after(async () => {
  await app?.close();
  await service?.stop();
  db?.stop();
});

// Goes to a route of the page the way a link inside it would.
const route = (p) =>
  session.execute(`history.pushState({}, '', ${JSON.stringify(p)}); dispatchEvent(new PopStateEvent('popstate')); return null`);

async function fillCreateForm({ q, a = '', contact = '13800000000' }) {
  await type(session, '影院编码', cinema.code);
  await type(session, '问题描述', q);
  await type(session, '处理结果', a);
  await type(session, '号码', contact);
}

const CREATE_DONE = /^(工单成功写入数据库。|创建工单过程中出错: .*)$/;

test('the work-order view without a session logs both failures and shows no greeting', { timeout: 60000 }, async () => {
  await route('/workorder');
  await waitForCards(session, (c) => c.length === 0, 'an empty list');
  assert.deepEqual(await logLines(session), [
    '获取用户名失败: 未找到登录Cookie',
    '获取工单列表失败: 用户未登录',
  ]);
  assert.equal((await session.findAll({ css: '.welcome' })).length, 0);
  assert.equal(await (await session.find({ css: '.list-note' })).text(), '暂无工单数据');
  assert.deepEqual(await service.requests(), []);

  await route('/login');
  await session.waitFor("return !!document.querySelector('.login-card')");
  await type(session, '用户名', user);
  await type(session, '密码', password);
  await (await session.find({ xpath: "//button[normalize-space(.)='登录']" })).click();
  await waitForToast(session, 'success', `用户 ${user} 的表已创建`);
  await session.waitFor("return location.pathname === '/workorder' && !!document.querySelector('.welcome')");
  await waitForCards(session, (c) => c.length === 0, 'an empty list');
});

test('a cinema without an edit link: the create fails, nothing is recorded, the form stays', { timeout: 60000 }, async () => {
  await service.fault('/admin/eqelto/n2nip', { body: '<html><body><p>没有找到影院</p></body></html>' });
  await fillCreateForm({ q: '无法登录', a: '已处理' });
  const lines = await press(session, '创建工单', CREATE_DONE);
  assert.deepEqual(lines, [
    '开始创建工单...',
    '调用 create_ticket...',
    `参数: n2p=${cinema.code}, massageQ=无法登录02, mobile=13800000000`,
    '创建工单过程中出错: 没有找到编辑链接',
  ]);
  assert.equal(await fieldValue(session, '影院编码'), cinema.code);
  assert.equal(await fieldValue(session, '问题描述'), '无法登录');
  assert.equal(await fieldValue(session, '工单ID'), '');
  await (await session.find({ css: '.refresh' })).click();
  await waitForCards(session, (c) => c.length === 0, 'still an empty list');
  assert.deepEqual(await service.workOrders(), []);
});

test('a failing AI endpoint: the create fails after the service took the work order, nothing is recorded', { timeout: 60000 }, async () => {
  await service.ai('unauthorized');
  const lines = await press(session, '创建工单', CREATE_DONE);
  // The work order exists on the service: the text says so, and it is not created again.
  assert.match(lines.at(-1), /^创建工单过程中出错: 工单已创建，但未能获取工单ID: \S/);
  assert.ok(!lines.at(-1).includes(service.aiKey));
  assert.equal(lines.length, 4, JSON.stringify(lines));
  assert.equal((await service.workOrders()).length, 1);
  await (await session.find({ css: '.refresh' })).click();
  await waitForCards(session, (c) => c.length === 0, 'still an empty list');
});

test('a close whose answer breaks off is logged and leaves the work order open', { timeout: 60000 }, async () => {
  const lines = await press(session, '创建工单', CREATE_DONE);
  assert.equal(lines.at(-1), '工单成功写入数据库。');
  const code = String(FIRST_ID + 1);
  assert.equal(await fieldValue(session, '工单ID'), code);
  await waitForCards(session, (c) => c.length === 1, 'the new card');

  await service.fault('/admin/workorder/ajax_update', { drop_body: true, body: '{"msg":"操作成功，但答复中断了"}' });
  const closed = await press(session, '关闭工单', /^(关闭工单出错: .*|工单 \d+ 关闭成功。)$/);
  assert.equal(closed.at(-2), `开始关闭工单 ${code}...`);
  assert.match(closed.at(-1), /^关闭工单出错: 远程关闭失败: \S/);
  assert.deepEqual((await waitForCards(session, (c) => c.length === 1))[0].tags, ['已创建', '未反馈', '未关闭']);
});

test('a session the service forgot: 反馈今日工单 logs the error, toasts and returns to the login view', { timeout: 60000 }, async () => {
  const code = String(FIRST_ID + 1);
  await service.forgetSessions();
  await service.clearRequests();
  // The view writes its line and leaves in one go, so no poll can read the line while the view
  // is shown: the page keeps the log's text area, which holds its last text once detached.
  await session.execute('window.__leftLog = arguments[0]; return null', await session.find(field('日志')));
  await (await session.find(button('反馈今日工单'))).click();
  await waitForToast(session, 'error', '登录已过期，请重新登录');
  await session.waitFor("return location.pathname === '/login' && !!document.querySelector('.login-card')");
  const lines = (await session.execute('return window.__leftLog.value')).replace(/\n$/, '').split('\n');
  assert.deepEqual(lines.slice(-2), ['开始反馈今日所有工单...', '反馈今日工单出错: 登录已过期，请重新登录']);
  // Only the session check reached the service (its dashboard request, sent on to the login
  // page): nothing reached the update endpoint, and the work order is still open in the store.
  assert.deepEqual((await service.requests()).map((r) => r.path), ['/admin/dashboard', '/user/login']);

  await type(session, '用户名', user);
  await type(session, '密码', password);
  await (await session.find({ xpath: "//button[normalize-space(.)='登录']" })).click();
  await session.waitFor("return location.pathname === '/workorder' && !!document.querySelector('.welcome')");
  assert.deepEqual((await waitForCards(session, (c) => c.length === 1))[0].tags, ['已创建', '未反馈', '未关闭']);
  await type(session, '工单ID', code);
});

test('with the service gone every operation logs its error and the list still loads', { timeout: 90000 }, async () => {
  await service.stop();
  const code = String(FIRST_ID + 1);

  // The session check before the update cannot reach the service either.
  let lines = await press(session, '反馈工单', /^(反馈工单 .* 出错: .*|工单 .* 反馈成功。)$/);
  assert.match(lines.at(-1), new RegExp(`^反馈工单 ${code} 出错: 请求失败: \\S`));

  lines = await press(session, '关闭工单', /^(关闭工单出错: .*|工单 .* 关闭成功。)$/);
  assert.match(lines.at(-1), /^关闭工单出错: 请求失败: \S/);

  lines = await press(session, '关闭今日工单', /^(成功关闭|关闭今日工单出错)/);
  assert.equal(lines.at(-2), '开始关闭今日所有工单...');
  assert.match(lines.at(-1), /^关闭今日工单出错: 请求失败: \S/);
  lines = await press(session, '反馈并关闭今日工单', /^(成功反馈|反馈并关闭今日工单出错)/);
  assert.match(lines.at(-1), /^反馈并关闭今日工单出错: 请求失败: \S/);

  await fillCreateForm({ q: '服务不在时创建', a: '无' });
  lines = await press(session, '创建工单', CREATE_DONE);
  assert.match(lines.at(-1), /^创建工单过程中出错: \S/);
  assert.equal(lines.length, 4, JSON.stringify(lines));

  await (await session.find({ css: '.refresh' })).click();
  const shown = await waitForCards(session, (c) => c.length === 1, 'the list from the store');
  assert.deepEqual(shown[0].tags, ['已创建', '未反馈', '未关闭']);
  assert.equal(await fieldValue(session, '影院编码'), cinema.code);
});
