// Finding work orders and taking them out of the program, in the real window: the search field
// over today's list (a code, a Chinese word, a text with % and _), a chosen span of days across
// the end of a year, the chart of each day's work orders, and 导出 to CSV and Excel through the
// save dialog (answered by the test build's test_answer_save_dialog), the files read back as a
// spreadsheet program would. Against the stand-in service and a real PostgreSQL cluster, where
// the work orders of past days are moved there by SQL. The tests run in order and build on
// each other.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, test } from 'node:test';

import { audit, explain } from './lib/axe.mjs';
import { launch, saveScreenshot } from './lib/app.mjs';
import { button, logLines, type, until, waitForCards } from './lib/ui.mjs';
import { Key } from './lib/webdriver.mjs';
import { database, randomWord, standin } from './lib/world.mjs';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const user = `e2e_${randomWord(10).toLowerCase()}`;
const password = `pw-${randomWord(16)}`;

// Today's work orders, recorded through the page (the newest last).
const TODAY = [
  { code: '880011', n2n: '44030501', q: '影厅空调故障', a: '已通知维修' },
  { code: '880012', n2n: '44030502', q: '折扣100%_会员无法使用', a: '已处理' },
  { code: '880013', n2n: '44030503', q: '会员100元充值失败', a: '=1+2 已退款' },
];
// Work orders of other days: recorded like the others, then moved to their day by SQL.
const PAST = [
  { code: '880021', n2n: '44030504', q: '取票机黑屏', a: '已更换电源', time: '2024-12-30 09:15:00', fed: 1, closed: 0 },
  { code: '880022', n2n: '44030505', q: '影厅空调漏水', a: '', time: '2024-12-30 18:40:00', fed: 0, closed: 0 },
  { code: '880023', n2n: '44030506', q: '-5 元差价', a: '已补差价', time: '2024-12-31 23:59:59', fed: 1, closed: 1 },
  { code: '880024', n2n: '44030507', q: '售票机无法出票', a: '已重启', time: '2025-01-02 00:00:00', fed: 0, closed: 0 },
  // Just outside the span the tests choose, on either side.
  { code: '880025', n2n: '44030508', q: '影厅空调异响', a: '', time: '2024-12-29 23:59:59', fed: 0, closed: 0 },
  { code: '880026', n2n: '44030509', q: '影厅空调异响', a: '', time: '2025-01-03 00:00:00', fed: 0, closed: 0 },
];
const SPAN = ['2024-12-30', '2025-01-02'];
// The span's orders as listed: newest first.
const IN_SPAN = ['880024', '880023', '880022', '880021'];

let db;
let service;
let app;
let session;
let folder;

before(async () => {
  db = database();
  service = await standin({ accounts: [{ user, password, display: 'Eve' }] });
  app = await launch({ env: { ...service.env, ...db.env } });
  session = app.session;
  folder = fs.mkdtempSync(path.join(os.tmpdir(), 'qelto-e2e-export-'));
  await session.waitFor("return !!document.querySelector('.login-card')", 30000);
}, { timeout: 120000 });

after(async () => {
  await app?.close();
  await service?.stop();
  db?.stop();
  if (folder) fs.rmSync(folder, { recursive: true, force: true });
});

// SQL on the store as the application's role, through psql.
function sql(statement) {
  const e = db.env;
  execFileSync(
    'psql',
    ['-X', '-q', '-v', 'ON_ERROR_STOP=1', '-h', e.QELTO_TOOLS_DB_HOST, '-p', e.QELTO_TOOLS_DB_PORT,
      '-U', e.QELTO_TOOLS_DB_USER, '-d', e.QELTO_TOOLS_DB_NAME, '-c', statement],
    { env: { ...process.env, PGPASSWORD: e.QELTO_TOOLS_DB_PASSWORD }, stdio: ['ignore', 'ignore', 'pipe'] },
  );
}

async function invoke(cmd, args) {
  const r = await session.settle(`window.__QELTO__.invoke(${JSON.stringify(cmd)}, ${JSON.stringify(args)})`);
  assert.equal(r.ok, true, `${cmd}: ${r.error}`);
  return r.value;
}

const codes = (cards) => cards.map((c) => c.gdid);
const showing = (expected, what) =>
  waitForCards(session, (c) => JSON.stringify(codes(c)) === JSON.stringify(expected), what);

async function search(text) {
  const input = await session.find({ css: 'input[aria-label="搜索"]' });
  await input.sendKeys(`${Key.CONTROL}a${Key.CONTROL}${Key.BACKSPACE}${text}`);
}

// Picks an option of one of the list's selects.
async function choose(selectClass, label) {
  await (await session.find({ css: `.${selectClass}` })).click();
  await (
    await session.waitForElement(
      { xpath: `//li[contains(@class,'el-select-dropdown__item')][normalize-space(.)='${label}']` },
      { displayed: true },
    )
  ).click();
}

// What the chart last drew, the hidden table beside it, and whether its canvas has anything on
// it; null until it has drawn.
const chart = () =>
  session.execute(`const canvas = document.querySelector('.daily-chart canvas');
    if (!canvas || !canvas.dataset.drawn) return null;
    const { data } = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height);
    let painted = 0;
    for (let i = 3; i < data.length; i += 4) if (data[i] !== 0) ++painted;
    return {
      drawn: JSON.parse(canvas.dataset.drawn),
      name: canvas.getAttribute('aria-label'),
      rows: [...document.querySelectorAll('.daily-chart tbody tr')].map((r) =>
        [...r.children].map((c) => c.textContent.trim())),
      painted: painted > 0,
    };`);

const series = (labels, created, fedBack, closed) => ({
  labels,
  series: [
    { label: '工单数', data: created },
    { label: '已反馈', data: fedBack },
    { label: '已关闭', data: closed },
  ],
});

// Until nothing moves (a menu opening or closing), but the loading spinners that turn for ever.
const atRest = () =>
  session.waitFor(
    `return document.getAnimations().every((a) => a.playState !== 'running' ||
       a.effect?.getComputedTiming().iterations === Infinity)`,
    10000,
    'the page to come to rest',
  );

// Exports the list through 导出's menu item `label`, the save dialog answering `answer`
// (a path; '' = cancelled), and waits until the export is over.
async function exportAs(label, answer) {
  const exportButton = await session.find({ css: '.export-button' });
  await until(() => exportButton.enabled(), Boolean, { what: '导出 to be usable' });
  await atRest();
  await invoke('test_answer_save_dialog', { path: answer });
  await exportButton.click();
  const item = await session.waitForElement(
    { xpath: `//li[contains(@class,'el-dropdown-menu__item')][normalize-space(.)='${label}']` },
    { displayed: true },
  );
  await atRest();
  await item.click();
  await until(() => exportButton.enabled(), Boolean, { what: 'the export to end' });
}

// RFC 4180 records (CR LF between them, "" inside quotes).
function parseCsv(text) {
  const records = [];
  let record = [];
  let cell = '';
  let quoted = false;
  for (let i = 0; i < text.length; ++i) {
    const ch = text[i];
    if (quoted) {
      if (ch === '"' && text[i + 1] === '"') {
        cell += '"';
        ++i;
      } else if (ch === '"') quoted = false;
      else cell += ch;
    } else if (ch === '"') quoted = true;
    else if (ch === ',') {
      record.push(cell);
      cell = '';
    } else if (ch === '\r' && text[i + 1] === '\n') {
      record.push(cell);
      records.push(record);
      record = [];
      cell = '';
      ++i;
    } else cell += ch;
  }
  assert.equal(cell + record.join(''), '', 'the file ends with a whole record');
  return records;
}

const readXlsx = (file) =>
  JSON.parse(execFileSync('/usr/bin/python3', [path.join(ROOT, 'tests/export/read_xlsx.py'), file], { encoding: 'utf8' }));

const HEADER = ['工单ID', '影院编码', '问题描述', '处理结果', '创建时间', '已反馈', '已关闭'];
const yesNo = (flag) => (flag ? '是' : '否');
const pastRow = (code) => {
  const o = PAST.find((p) => p.code === code);
  return [o.code, o.n2n, o.q, o.a, o.time, yesNo(o.fed), yesNo(o.closed)];
};

test('sign in; today\'s work orders and those of other days are recorded', { timeout: 90000 }, async () => {
  await session.setWindowRect({ width: 1200, height: 900 });
  await type(session, '用户名', user);
  await type(session, '密码', password);
  await (await session.find(button('登录'))).click();
  await session.waitFor("return location.pathname === '/workorder' && !!document.querySelector('.welcome')", 20000);
  for (const o of [...PAST, ...TODAY]) await invoke('insert_workorder', { code: o.code, n2n: o.n2n, q: o.q, a: o.a });
  for (const o of PAST) {
    sql(`UPDATE public."${user}" SET time = '${o.time}', isfeedback = ${o.fed}, isclose = ${o.closed} WHERE code = '${o.code}'`);
  }
  await (await session.find({ css: '.refresh' })).click();
  await showing(['880013', '880012', '880011'], "today's three");
  // The sign-in toast goes before the screenshots.
  await session.waitFor("return document.querySelectorAll('.el-message').length === 0", 20000, 'no toast');
});

test('the chart of 今日工单 is one day with its three work orders', { timeout: 60000 }, async () => {
  const today = await session.execute('return new Date(Date.now() + 8 * 3600 * 1000).toISOString().slice(0, 10)');
  const shown = await until(chart, (c) => c !== null && c.drawn.labels[0] === today, { what: "today's chart" });
  assert.deepEqual(shown.drawn, series([today], [3], [0], [0]));
  assert.equal(shown.name, `每日工单 ${today}: 共 3 个，已反馈 0 个，已关闭 0 个`);
  assert.deepEqual(shown.rows, [[today, '3', '0', '0']]);
  assert.equal(shown.painted, true);
});

test('搜索 finds a code, a Chinese word and a text with % and _ as plain characters, in the range', { timeout: 60000 }, async () => {
  for (const [text, expected] of [
    ['880012', ['880012']],
    // 880022 says 空调 too, on another day.
    ['空调', ['880011']],
    // As wildcards, 100%_ would find 880013's "100元充值" too.
    ['100%_', ['880012']],
  ]) {
    await search(text);
    const [card] = await showing(expected, `the cards for ${text}`);
    assert.equal(card.lines[0], `问题描述: ${TODAY.find((o) => o.code === expected[0]).q}`);
  }
  assert.equal(await (await session.find({ css: '.count' })).text(), '工单总数: 1');
  await session.execute('document.activeElement?.blur(); window.scrollTo(0, 0); return null');
  await saveScreenshot(session, 'e2e-search');
  assert.deepEqual(await logLines(session), []);
});

test('自定义 lists the chosen days, across the end of a year, with the search applied', { timeout: 60000 }, async () => {
  await choose('range-select', '自定义');
  // The days typed into the picker's two inputs, as a user may instead of clicking the calendar.
  const from = await session.waitForElement({ css: '#custom-from' }, { displayed: true });
  await from.click();
  await from.sendKeys(`${Key.CONTROL}a${Key.CONTROL}${Key.BACKSPACE}${SPAN[0]}${Key.TAB}`);
  const to = await session.find({ css: '#custom-to' });
  await to.sendKeys(`${Key.CONTROL}a${Key.CONTROL}${Key.BACKSPACE}${SPAN[1]}${Key.ENTER}`);
  assert.deepEqual([await from.property('value'), await to.property('value')], SPAN);

  await search('空调');
  await showing(['880022'], 'the span\'s 空调');
  await search('');
  await showing(IN_SPAN, 'every work order of the span');
});

test('the chart shows every day of the span, the empty one too', { timeout: 90000 }, async () => {
  const days = ['2024-12-30', '2024-12-31', '2025-01-01', '2025-01-02'];
  const shown = await until(chart, (c) => c !== null && c.drawn.labels.length === 4, { what: 'the span\'s chart' });
  assert.deepEqual(shown.drawn, series(days, [2, 1, 0, 1], [1, 1, 0, 0], [0, 1, 0, 0]));
  assert.equal(shown.name, '每日工单 2024-12-30 至 2025-01-02: 共 4 个，已反馈 2 个，已关闭 1 个');
  assert.deepEqual(shown.rows, [
    ['2024-12-30', '2', '1', '0'],
    ['2024-12-31', '1', '1', '1'],
    ['2025-01-01', '0', '0', '0'],
    ['2025-01-02', '1', '0', '0'],
  ]);
  assert.equal(shown.painted, true);
  await session.execute("document.activeElement?.blur(); document.querySelector('.action-bar').scrollIntoView(); return null");
  await saveScreenshot(session, 'e2e-chart');
  // The same in the dark style, as src/theme.js switches it when the desktop does.
  await session.execute("document.documentElement.classList.add('dark'); return null");
  await atRest();
  await saveScreenshot(session, 'e2e-chart-dark');
  await session.execute("document.documentElement.classList.remove('dark'); return null");

  // The span, the search field, 导出 and the chart as axe finds them.
  const found = await audit(session);
  assert.deepEqual(found.map((v) => v.id), [], explain(found));
});

let workbook;
test('导出 writes the visible list to CSV and to Excel where the dialog says, in the list\'s order', { timeout: 90000 }, async () => {
  const csv = path.join(folder, '工单 导出.csv');
  await exportAs('导出 CSV', csv);
  await until(() => logLines(session), (l) => l.at(-1) === `已导出到 ${csv}`, { what: 'the CSV export line' });
  const bytes = fs.readFileSync(csv);
  assert.deepEqual([...bytes.subarray(0, 3)], [0xef, 0xbb, 0xbf], 'a byte-order mark first');
  const records = parseCsv(bytes.subarray(3).toString('utf8'));
  // A text that a spreadsheet program would run as a formula starts with an apostrophe.
  const escaped = (row) => row.map((v) => (/^[=+\-@]/.test(v) ? `'${v}` : v));
  assert.deepEqual(records, [HEADER, ...IN_SPAN.map((code) => escaped(pastRow(code)))]);
  assert.equal(records[2][2], "'-5 元差价");

  // Only what the close filter leaves.
  await choose('close-select', '未关闭');
  const open = IN_SPAN.filter((code) => !PAST.find((p) => p.code === code).closed);
  await showing(open, 'the span\'s open work orders');
  const xlsx = path.join(folder, '工单导出.xlsx');
  await exportAs('导出 Excel', xlsx);
  await until(() => logLines(session), (l) => l.at(-1) === `已导出到 ${xlsx}`, { what: 'the Excel export line' });
  workbook = readXlsx(xlsx);
  assert.deepEqual(workbook.sheets, ['工单']);
  // An empty cell reads as null.
  const texts = workbook.rows.map((r) => r.map((c) => c.v ?? ''));
  assert.deepEqual(texts, [HEADER, ...open.map(pastRow)]);
  assert.ok(workbook.rows[0].every((c) => c.bold), 'a bold header');
  assert.ok(workbook.rows.slice(1).flat().every((c) => !c.bold && (c.v === null || c.t === 's')), 'texts only');
});

test('a cancelled save dialog writes nothing and says nothing', { timeout: 60000 }, async () => {
  const before = await logLines(session);
  const filesBefore = fs.readdirSync(folder).sort();
  await exportAs('导出 CSV', '');
  // The next export goes through: the cancelled one left no line before it, and no file.
  const again = path.join(folder, 'again.csv');
  await exportAs('导出 CSV', again);
  const lines = await until(() => logLines(session), (l) => l.at(-1) === `已导出到 ${again}`, { what: 'the export after the cancel' });
  assert.deepEqual(lines, [...before, `已导出到 ${again}`]);
  assert.deepEqual(fs.readdirSync(folder).sort(), [...filesBefore, 'again.csv'].sort());
});

test('the exported workbook, opened: its cells as read back', { timeout: 60000 }, async () => {
  await session.execute(
    `const [rows] = arguments;
     document.documentElement.classList.remove('dark');
     document.documentElement.style.background = '#fff';
     document.body.innerHTML = '';
     document.body.style.cssText = 'background:#fff;color:#222;font:14px sans-serif;padding:16px;height:auto';
     const title = document.createElement('h3');
     title.textContent = '工单导出.xlsx — 工单';
     const table = document.createElement('table');
     table.style.cssText = 'border-collapse:collapse';
     for (const row of rows) {
       const tr = table.insertRow();
       for (const cell of row) {
         const td = document.createElement(cell.bold ? 'th' : 'td');
         td.textContent = cell.v ?? '';
         td.style.cssText = 'border:1px solid #bbb;padding:4px 8px;text-align:left';
         tr.append(td);
       }
     }
     document.body.append(title, table);
     return null;`,
    workbook.rows,
  );
  const cells = await session.execute("return [...document.querySelectorAll('tr')].map((r) => [...r.children].map((c) => c.textContent))");
  assert.deepEqual(cells, workbook.rows.map((r) => r.map((c) => c.v ?? '')));
  // Once the new page has been painted.
  await session.executeAsync('const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(null)))');
  await saveScreenshot(session, 'e2e-export-opened');
});
