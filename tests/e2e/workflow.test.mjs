// A user's day in the real window: sign in, create work orders, feed them back and close them one
// by one and in batches, against the stand-in service (over real HTTP and HTTPS) and a real
// PostgreSQL cluster. The tests of this file run in order and build on each other.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { launch, saveScreenshot } from './lib/app.mjs';
import {
  button,
  cardCheckbox,
  fieldValue,
  logLines,
  press,
  radio,
  type,
  until,
  waitForCards,
  waitForToast,
} from './lib/ui.mjs';
import { Key } from './lib/webdriver.mjs';
import { database, randomWord, standin } from './lib/world.mjs';

// A fresh user per run: the first login must create the table even on a long-lived cluster.
const user = `e2e_${randomWord(10).toLowerCase()}`;
const password = `pw-${randomWord(16)}`;
const display = '<b>Bob</b> & co';
const cinema = { code: '44030501', platformId: '502', token: `tok${randomWord(12)}` };
const FIRST_ID = 70001;

let db;
let service;
let app;
let session;

before(async () => {
  db = database();
  service = await standin({
    accounts: [{ user, password, display }],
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

const shown = () => waitForCards(session, () => true);
const card = async (gdid) => (await shown()).find((c) => c.gdid === gdid);
const tagsOf = async (gdid) => (await card(gdid))?.tags;

// Fills the form and presses 创建工单; answers the log and the new code.
async function create({ n2n = cinema.code, q, a, way, contact }) {
  await type(session, '影院编码', n2n);
  await type(session, '问题描述', q);
  await type(session, '处理结果', a);
  if (way) await (await session.find(radio(way))).click();
  await type(session, '号码', contact);
  const lines = await press(session, '创建工单', /^(工单成功写入数据库。|创建工单过程中出错: .*)$/);
  const code = lines.find((l) => l.startsWith('工单创建请求成功'))?.replace(/^.*返回代码: /, '');
  return { lines, code };
}

test('sign-in: a refusal stays on /login with the service\'s text; Enter signs in and creates the table', { timeout: 60000 }, async () => {
  await saveScreenshot(session, 'e2e-login-800x600');
  await type(session, '用户名', user);
  await type(session, '密码', 'not-the-password');
  await (await session.find(button('登录'))).click();
  await waitForToast(session, 'error', '用户名或密码错误');
  assert.equal(await session.execute('return location.pathname'), '/login');
  assert.equal(await fieldValue(session, '用户名'), user);

  const pw = await type(session, '密码', password);
  await pw.sendKeys(Key.ENTER);
  await waitForToast(session, 'success', `用户 ${user} 的表已创建`);
  await session.waitFor("return location.pathname === '/workorder'", 20000, 'route /workorder');

  const logins = (await service.requests()).filter((r) => r.path === '/user/ajax_login');
  assert.deepEqual(
    logins.map((r) => Object.fromEntries(r.form)),
    [
      { username: user, password: 'not-the-password' },
      { username: user, password },
    ],
  );
});

test('the greeting shows the display name as text, markup and all', { timeout: 60000 }, async () => {
  const welcome = await session.waitForElement({ css: '.welcome' });
  // The dashboard holds the name HTML-escaped; its inner HTML is what the page shows, as text.
  assert.equal(await welcome.text(), '欢迎, &lt;b&gt;Bob&lt;/b&gt; &amp; co');
  assert.equal((await welcome.findAll({ css: 'b' })).length, 0);
  await waitForCards(session, (c) => c.length === 0, 'an empty list');
  assert.equal(await (await session.find({ css: '.list-note' })).text(), '暂无工单数据');
  assert.deepEqual(await logLines(session), []);
});

test('创建工单 creates the work order on the service, records it and lists it', { timeout: 90000 }, async () => {
  const { lines, code } = await create({
    q: '售票机无法出票',
    a: '已远程重启售票服务',
    contact: '13800000000',
  });
  assert.deepEqual(lines, [
    '开始创建工单...',
    '调用 create_ticket...',
    `参数: n2p=${cinema.code}, massageQ=售票机无法出票02, mobile=13800000000`,
    `工单创建请求成功，返回代码: ${FIRST_ID}`,
    '正在将工单写入数据库...',
    '工单成功写入数据库。',
  ]);
  assert.equal(code, String(FIRST_ID));

  const [shown] = await waitForCards(session, (c) => c.length === 1, 'the new card');
  assert.deepEqual(shown, {
    gdid: code,
    n2n: cinema.code,
    lines: ['问题描述: 售票机无法出票', '处理结果: 已远程重启售票服务'],
    tags: ['已创建', '未反馈', '未关闭'],
    checked: false,
  });
  assert.equal(await (await session.find({ css: '.count' })).text(), '工单总数: 1');

  // The form is ready for the next one; the code waits in 工单ID.
  const form = {};
  for (const label of ['影院编码', '问题描述', '处理结果', '号码', '工号', '工单ID']) {
    form[label] = await fieldValue(session, label);
  }
  assert.deepEqual(form, { 影院编码: '', 问题描述: '', 处理结果: '', 号码: '', 工号: '02', 工单ID: code });

  // The service got the description with the staff number, the store has it without.
  const [created] = await service.workOrders();
  assert.equal(created.id, code);
  assert.deepEqual(Object.fromEntries(created.form), {
    type: '99',
    describe: '售票机无法出票02',
    'input_file[]': '',
    visit_way: '1',
    contact_way: 'mobile',
    contact: '13800000000',
  });
});

test('反馈工单 sends the stored handling text; 关闭工单 closes it', { timeout: 60000 }, async () => {
  const code = String(FIRST_ID);
  assert.equal(await fieldValue(session, '工单ID'), code);
  // What is typed in 处理结果 now is not what the service receives.
  await type(session, '处理结果', '页面上另写的文字');

  let lines = await press(session, '反馈工单', `工单 ${code} 反馈成功。`);
  assert.deepEqual(lines.slice(-2), [`开始反馈工单 ${code}...`, `工单 ${code} 反馈成功。`]);
  assert.deepEqual(await tagsOf(code), ['已创建', '已反馈', '未关闭']);
  let remote = (await service.workOrders()).find((w) => w.id === code);
  assert.equal(remote.fed_back, true);
  assert.equal(remote.feedback_message, '已远程重启售票服务');
  assert.equal(remote.closed, false);

  lines = await press(session, '关闭工单', `工单 ${code} 关闭成功。`);
  assert.deepEqual(lines.slice(-2), [`开始关闭工单 ${code}...`, `工单 ${code} 关闭成功。`]);
  assert.deepEqual(await tagsOf(code), ['已创建', '已反馈', '已关闭']);
  remote = (await service.workOrders()).find((w) => w.id === code);
  assert.equal(remote.closed, true);
});

test('batch buttons: today\'s and the selected work orders, with their summaries', { timeout: 180000 }, async () => {
  await type(session, '处理结果', '');
  const b = await create({ q: '影厅空调故障', a: '已通知维修', way: '微信', contact: 'wxid_b' });
  assert.equal(b.lines[2], `参数: n2p=${cinema.code}, massageQ=影厅空调故障02, wx=wxid_b`);
  const c = await create({ q: '会员卡无法充值', a: '已补单', way: '手机', contact: '13900000000' });
  assert.equal(c.lines[2], `参数: n2p=${cinema.code}, massageQ=会员卡无法充值02, mobile=13900000000`);
  assert.deepEqual([b.code, c.code], [String(FIRST_ID + 1), String(FIRST_ID + 2)]);
  assert.equal(
    Object.fromEntries((await service.workOrders()).find((w) => w.id === b.code).form).contact_way,
    'wx',
  );
  await waitForCards(session, (l) => l.length === 3, 'three cards');

  // Today's unfed: b and c.
  let lines = await press(session, '反馈今日工单', /^成功反馈/);
  assert.deepEqual(lines.slice(-2), ['开始反馈今日所有工单...', '成功反馈 2/2 个工单']);
  for (const code of [b.code, c.code]) assert.deepEqual(await tagsOf(code), ['已创建', '已反馈', '未关闭']);

  // One ticked card.
  await (await session.find(cardCheckbox(b.code))).click();
  await until(() => card(b.code), (x) => x.checked, { what: 'the ticked checkbox' });
  lines = await press(session, '结束选中', /^成功关闭/);
  assert.deepEqual(lines.slice(-2), ['开始批量关闭 1 个工单...', '成功关闭 1/1 个工单']);
  assert.deepEqual(await card(b.code).then((x) => [x.tags[2], x.checked]), ['已关闭', false]);

  // Today's unclosed: c only.
  lines = await press(session, '关闭今日工单', /^成功关闭/);
  assert.deepEqual(lines.slice(-2), ['开始关闭今日所有工单...', '成功关闭 1/1 个工单']);
  assert.deepEqual(await tagsOf(c.code), ['已创建', '已反馈', '已关闭']);

  const d = await create({ q: '取票机黑屏', a: '已更换电源', contact: '13700000000' });
  await waitForCards(session, (l) => l.length === 4, 'four cards');

  // 全选 with a filter set also takes the hidden work orders.
  await (await session.find({ css: '.feedback-select' })).click();
  await (
    await session.waitForElement(
      { xpath: "//li[contains(@class,'el-select-dropdown__item')][normalize-space(.)='未反馈']" },
      { displayed: true },
    )
  ).click();
  const onlyD = await waitForCards(session, (l) => l.length === 1, 'the filtered list');
  assert.equal(onlyD[0].gdid, d.code);
  assert.equal(await (await session.find({ css: '.count' })).text(), '工单总数: 1');
  await (await session.find(button('全选'))).click();
  await session.hover(await session.find({ css: '.feedback-select' }));
  await (await session.waitForElement({ css: '.feedback-select .el-select__clear' }, { displayed: true })).click();
  const all = await waitForCards(session, (l) => l.length === 4, 'the unfiltered list');
  assert.deepEqual(all.map((x) => x.checked), [true, true, true, true]);

  lines = await press(session, '反馈选中', /^成功反馈/);
  assert.deepEqual(lines.slice(-2), ['开始批量反馈 4 个工单...', '成功反馈 4/4 个工单']);
  assert.deepEqual((await shown()).map((x) => [x.tags[1], x.checked]), Array(4).fill(['已反馈', false]));

  // Today's unhandled: d, fed back but still open.
  lines = await press(session, '反馈并关闭今日工单', /^成功反馈/);
  assert.deepEqual(lines.slice(-2), ['开始反馈并关闭今日所有工单...', '成功反馈 1/1 个, 成功关闭 1/1 个']);
  assert.deepEqual(await tagsOf(d.code), ['已创建', '已反馈', '已关闭']);

  const remote = await service.workOrders();
  assert.deepEqual(
    remote.map((w) => [w.id, w.fed_back, w.closed]),
    [FIRST_ID, FIRST_ID + 1, FIRST_ID + 2, FIRST_ID + 3].map((id) => [String(id), true, true]),
  );
  assert.equal(remote.find((w) => w.id === d.code).feedback_message, '已更换电源');
  const updates = (await service.requests()).filter((r) => r.path === '/admin/workorder/ajax_update');
  const count = (act, id) =>
    updates.filter((r) => r.form.some(([k, v]) => k === 'act' && v === act) && r.form.some(([k, v]) => k === 'id' && v === id)).length;
  // d: fed back by 反馈选中 and again by 反馈并关闭今日工单.
  assert.equal(count('confirm_feedback', d.code), 2);
  assert.equal(count('close_workorder', d.code), 1);

  // Nothing selected: a line, no call.
  const before = updates.length;
  await (await session.find(button('反馈选中'))).click();
  await (await session.find(button('结束选中'))).click();
  await until(() => logLines(session), (l) => l.at(-1) === '请先选择要关闭的工单。', { what: 'the empty-selection lines' });
  assert.deepEqual((await logLines(session)).slice(-2), ['请先选择要反馈的工单。', '请先选择要关闭的工单。']);
  const after = (await service.requests()).filter((r) => r.path === '/admin/workorder/ajax_update');
  assert.equal(after.length, before);

  // 全选 twice: everything, then nothing.
  await (await session.find(button('全选'))).click();
  await waitForCards(session, (l) => l.every((x) => x.checked), 'all ticked');
  await (await session.find(button('全选'))).click();
  await waitForCards(session, (l) => l.every((x) => !x.checked), 'none ticked');
});

test('the work-order view at 800 x 600 stacks the cards; at 1024 x 700 they stand side by side', { timeout: 60000 }, async () => {
  // The two cards and the columns that hold them, as rectangles.
  const layout = () =>
    session.execute(`const rect = (e) => { const r = e.getBoundingClientRect(); return { x: r.x, y: r.y, w: r.width, h: r.height }; };
      return [...document.querySelectorAll('.workorder-col')].map((col) => ({ col: rect(col), card: rect(col.querySelector('.workorder-card')) }));`);
  // Screenshots from the top of the page and of the list, without a focused control. (A
  // screenshot paints the page as it is at that moment.)
  const scrollTo = (selector) =>
    session.execute(
      `document.activeElement?.blur();
       document.querySelector('.order-list').scrollTop = 0;
       const target = arguments[0] && document.querySelector(arguments[0]);
       if (target) target.scrollIntoView(); else window.scrollTo(0, 0);
       return scrollY;`,
      selector,
    );
  // Each card fills its column's height, borders inside.
  const fillsColumn = ({ col, card }) => assert.ok(Math.abs(card.h - col.h) < 0.5, JSON.stringify({ col, card }));

  assert.deepEqual(await session.execute('return [innerWidth, innerHeight]'), [800, 600]);
  let [left, right] = await layout();
  assert.ok(right.card.y >= left.card.y + left.card.h, `stacked: ${JSON.stringify([left, right])}`);
  assert.equal(left.card.x, right.card.x);
  assert.equal(left.card.w, right.card.w);
  fillsColumn(left);
  fillsColumn(right);
  assert.equal(await scrollTo(null), 0);
  await saveScreenshot(session, 'e2e-workorder-800x600');
  await scrollTo('.action-bar');
  await saveScreenshot(session, 'e2e-workorder-800x600-list');

  await session.setWindowRect({ width: 1024, height: 700 });
  try {
    await session.waitFor('return innerWidth === 1024 && innerHeight === 700', 15000, 'a 1024 x 700 viewport');
    [left, right] = await until(layout, ([l, r]) => r.card.x > l.card.x, { what: 'side-by-side cards' });
    assert.equal(left.card.y, right.card.y);
    assert.ok(right.card.x >= left.card.x + left.card.w + 20, `side by side, 20 px apart: ${JSON.stringify([left, right])}`);
    // 10 and 14 of 24 parts.
    assert.ok(Math.abs(left.col.w / right.col.w - 10 / 14) < 0.01, `widths ${left.col.w} and ${right.col.w}`);
    fillsColumn(left);
    fillsColumn(right);
    assert.equal(left.card.h, right.card.h);
    assert.equal(await scrollTo(null), 0);
    await saveScreenshot(session, 'e2e-workorder-1024x700');
  } finally {
    await session.setWindowRect({ width: 800, height: 600 });
  }
});

test('the output of the app carries the progress lines and no secret', { timeout: 30000 }, async () => {
  const { stdout, stderr } = app.output();
  assert.match(stdout, /^开始获取平台id$/m);
  assert.match(stdout, /^token=\*\*\*$/m);
  const cookie = (await service.requests()).flatMap((r) => r.cookies).find(([k]) => k === 'PHPSESSID')?.[1];
  assert.ok(cookie, 'the session cookie was sent');
  for (const secret of [password, cookie, cinema.token, service.aiKey, db.env.QELTO_TOOLS_DB_PASSWORD]) {
    assert.ok(!stdout.includes(secret) && !stderr.includes(secret), 'a secret reached the output');
  }
});
