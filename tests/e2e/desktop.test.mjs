// The program among the other programs of a desktop, in the real window on a private session bus
// with a stand-in notification server and settings portal: one instance, a notice when a batch
// ends out of sight, the window as it was left, the desktop's dark preference, and the keys that
// go through the window system (pressed on the X keyboard, not through the WebDriver).
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { appBinary, launch, launchAttached, saveScreenshot, windowsOn } from './lib/app.mjs';
import { fakeDesktop } from './lib/session-bus.mjs';
import { button, logLines, type, until, waitForCards } from './lib/ui.mjs';
import { database, randomWord, standin } from './lib/world.mjs';

const APP_ID = 'com.qelto-tools.app';
const tool = (name) => path.join(path.dirname(path.dirname(appBinary())), 'tests', name);

// Presses key combinations on the X keyboard of `display` (qelto_keys: Control+w, F5, ...).
const pressKeys = (display, ...combos) =>
  execFileSync(tool('qelto_keys'), combos, { env: { ...process.env, DISPLAY: display }, stdio: 'pipe' });

// Another program's window takes the focus; release() closes it (the focus then goes nowhere
// until someone takes it: there is no window manager).
async function focusElsewhere(display) {
  const child = spawn(tool('qelto_take_focus'), [], {
    env: { ...process.env, DISPLAY: display },
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  await new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      if (out.includes('focused')) resolve();
    });
    child.once('exit', (code) => reject(new Error(`qelto_take_focus ended with ${code}`)));
  });
  return {
    release: () => new Promise((resolve) => (child.once('exit', resolve), child.stdin.end())),
  };
}

const hasFocus = (session) => session.execute('return document.hasFocus()');
const loginShown = (session) =>
  session.waitFor("return location.pathname === '/login' && !!document.querySelector('.login-card')", 30000);

// The unique name's owner on the bus, as a process id.
function ownerOfName(env) {
  const r = spawnSync(
    'gdbus',
    ['call', '--session', '--dest', 'org.freedesktop.DBus', '--object-path', '/org/freedesktop/DBus',
      '--method', 'org.freedesktop.DBus.GetConnectionUnixProcessID', APP_ID],
    { env: { ...process.env, ...env }, encoding: 'utf8' },
  );
  const m = /\(uint32 (\d+),\)/.exec(r.stdout);
  return m ? Number(m[1]) : null;
}

describe('one instance', () => {
  let desk;
  let app;
  before(async () => {
    desk = await fakeDesktop();
    app = await launchAttached({ env: { ...desk.env, QELTO_TEST_SINGLE_INSTANCE: '1' } });
    await loginShown(app.session);
  }, { timeout: 90000 });
  after(async () => {
    await app?.close();
    desk?.stop();
  });

  const secondStart = () =>
    spawnSync(appBinary(), [], {
      env: { ...process.env, ...desk.env, DISPLAY: app.display },
      encoding: 'utf8',
      timeout: 30000,
    });

  test('a second start raises the first window and ends with 0; there is still one window', { timeout: 60000 }, async () => {
    const other = await focusElsewhere(app.display);
    await until(() => hasFocus(app.session), (f) => f === false, { what: 'the window to lose the focus' });
    const second = secondStart();
    assert.equal(second.status, 0, second.stderr);
    await until(() => hasFocus(app.session), (f) => f === true, { what: 'the first window to be raised' });
    assert.equal(windowsOn(app.display).filter((w) => w.title === 'qelto_tools').length, 1);
    assert.deepEqual(app.running().length, 1);
    await saveScreenshot(app.session, 'desktop-one-instance-raised');
    await other.release();
  });

  test('立即重启: the new process owns the name, and a start after it goes to the new one', { timeout: 90000 }, async () => {
    const [first] = app.running();
    assert.equal(ownerOfName(desk.env), first);
    await app.session.execute("window.__QELTO__.invoke('restart_app'); return null").catch(() => {});
    assert.deepEqual(await app.exited, { code: 0, signal: null });
    const [pid] = await until(app.running, (p) => p.length === 1 && p[0] !== first, { what: 'the new process' });
    const session = await app.attach();
    await loginShown(session);
    assert.equal(ownerOfName(desk.env), pid);

    const second = secondStart();
    assert.equal(second.status, 0, second.stderr);
    assert.deepEqual(app.running(), [pid]);
    assert.equal(windowsOn(app.display).filter((w) => w.title === 'qelto_tools').length, 1);
  });
});

describe('a notice when a batch ends out of sight', () => {
  const user = `e2e_${randomWord(10).toLowerCase()}`;
  const password = `pw-${randomWord(16)}`;
  let db;
  let service;
  let desk;
  let app;
  let session;
  before(async () => {
    db = database();
    service = await standin({ accounts: [{ user, password, display: 'Nora' }] });
    desk = await fakeDesktop();
    app = await launch({ env: { ...desk.env, ...service.env, ...db.env } });
    session = app.session;
    await loginShown(session);
    await type(session, '用户名', user);
    await type(session, '密码', password);
    await (await session.find(button('登录'))).click();
    await session.waitFor("return location.pathname === '/workorder' && !!document.querySelector('.welcome')", 20000);
    for (const code of ['71001', '71002']) {
      const r = await session.settle(
        `window.__QELTO__.invoke('insert_workorder', { code: '${code}', n2n: '33010101', q: '放映机故障', a: '已处理' })`,
      );
      assert.deepEqual(r, { ok: true, value: null }, code);
    }
    await (await session.find({ css: '.refresh' })).click();
    await waitForCards(session, (c) => c.length === 2, 'two cards');
  }, { timeout: 120000 });
  after(async () => {
    await app?.close();
    desk?.stop();
    await service?.stop();
    db?.stop();
  });

  // Runs 反馈今日工单 and waits for its summary in the log; answers the summary.
  async function feedbackToday() {
    const before = (await logLines(session)).length;
    await (await session.find(button('反馈今日工单'))).click();
    const lines = await until(() => logLines(session), (l) => l.length > before && /^成功反馈 /.test(l.at(-1)), {
      timeoutMs: 30000,
      what: 'the summary of the batch',
    });
    return lines.at(-1);
  }

  test('unfocused: "批量操作完成" with the summary; a click on it raises the window', { timeout: 60000 }, async () => {
    const other = await focusElsewhere(app.display);
    await until(() => hasFocus(session), (f) => f === false, { what: 'the window to lose the focus' });
    const summary = await feedbackToday();
    assert.equal(summary, '成功反馈 2/2 个工单');
    const notice = await desk.waitForNotification((n) => n.summary === '批量操作完成', 20000);
    assert.equal(notice.body, summary);
    assert.ok(notice.actions.includes('default'), JSON.stringify(notice));

    await desk.invoke(notice.id, 'default');
    await until(() => hasFocus(session), (f) => f === true, { what: 'the window to be raised by the notice' });
    await other.release();
  });

  test('focused: no notice; the next one out of sight is the next notice', { timeout: 60000 }, async () => {
    assert.equal(await hasFocus(session), true);
    const shown = desk.notifications().length;
    await feedbackToday();
    // The notice is sent, if at all, before the next batch can start: an unfocused batch after
    // it shows whether one came in between.
    const other = await focusElsewhere(app.display);
    await until(() => hasFocus(session), (f) => f === false, { what: 'the window to lose the focus' });
    const summary = await feedbackToday();
    const notice = await desk.waitForNotification((n) => n.summary === '批量操作完成' && desk.notifications().indexOf(n) >= shown, 20000);
    assert.equal(notice.body, summary);
    assert.equal(desk.notifications().length, shown + 1, JSON.stringify(desk.notifications()));
    await other.release();
  });
});

describe('the window as it was left, and its keys', () => {
  const state = fs.mkdtempSync(path.join(os.tmpdir(), 'qelto-e2e-window-'));
  const stateFile = path.join(state, 'qelto_tools', 'window.ini');
  let app;
  after(async () => app?.close());

  test('the first start is 800 x 600; a resized and zoomed window comes back as it was closed with Ctrl+W', { timeout: 90000 }, async () => {
    app = await launch({ env: { XDG_STATE_HOME: state } });
    await loginShown(app.session);
    assert.deepEqual(await app.session.execute('return [innerWidth, innerHeight]'), [800, 600]);
    await app.session.setWindowRect({ width: 1000, height: 700 });
    await until(() => app.session.execute('return innerWidth'), (w) => w === 1000, { what: 'the resize' });
    pressKeys(app.display, 'Control+plus');
    // Zoomed in, the page has fewer CSS pixels across the same window.
    await until(() => app.session.execute('return innerWidth'), (w) => w === Math.floor(1000 / 1.1), { what: 'the zoom' });
    pressKeys(app.display, 'Control+w');
    await until(() => app.windows().filter((w) => w.title === 'qelto_tools'), (w) => w.length === 0, { what: 'the window to close' });
    await app.close();
    assert.match(fs.readFileSync(stateFile, 'utf8'), /width=1000\nheight=700\nmaximized=false\nzoom=1.1\n/);

    app = await launch({ env: { XDG_STATE_HOME: state } });
    await loginShown(app.session);
    assert.deepEqual(await app.session.windowRect().then((r) => [r.width, r.height]), [1000, 700]);
    assert.equal(await app.session.execute('return innerWidth'), Math.floor(1000 / 1.1));
    await saveScreenshot(app.session, 'desktop-window-restored-zoomed');
    pressKeys(app.display, 'Control+0');
    await until(() => app.session.execute('return innerWidth'), (w) => w === 1000, { what: 'the zoom back to 100 %' });
    pressKeys(app.display, 'Control+minus');
    await until(() => app.session.execute('return innerWidth'), (w) => w === Math.floor(1000 / 0.9), { what: 'the zoom out' });
    pressKeys(app.display, 'Control+q');
    await until(() => app.windows().filter((w) => w.title === 'qelto_tools'), (w) => w.length === 0, { what: 'Ctrl+Q to close' });
    await app.close();
    assert.match(fs.readFileSync(stateFile, 'utf8'), /zoom=0.9\n/);
  });

  test('a saved size larger than the screen is fitted to it', { timeout: 60000 }, async () => {
    fs.writeFileSync(stateFile, '[window]\nwidth=5000\nheight=4000\nmaximized=false\nzoom=1\n');
    app = await launch({ env: { XDG_STATE_HOME: state } });
    await loginShown(app.session);
    const rect = await app.session.windowRect();
    // Xvfb's screen is 1280 x 1024, all of it work area.
    assert.deepEqual([rect.width, rect.height], [1280, 1024]);
    await app.close();
  });
});

describe('keys of the work-order view and of leaving', () => {
  const user = `e2e_${randomWord(10).toLowerCase()}`;
  const password = `pw-${randomWord(16)}`;
  const UPDATE = '/admin/workorder/ajax_update';
  let db;
  let service;
  let app;
  let session;
  before(async () => {
    db = database();
    service = await standin({ accounts: [{ user, password, display: 'Kai' }] });
    app = await launch({ env: { ...service.env, ...db.env } });
    session = app.session;
    await loginShown(session);
  }, { timeout: 120000 });
  after(async () => {
    await app?.close();
    await service?.stop();
    db?.stop();
  });

  test('Enter in the password field signs in; F5 and Ctrl+R reload the list', { timeout: 60000 }, async () => {
    await type(session, '用户名', user);
    const pw = await type(session, '密码', password);
    await pw.sendKeys('\uE007');
    await session.waitFor("return location.pathname === '/workorder' && !!document.querySelector('.welcome')", 20000);
    await waitForCards(session, (c) => c.length === 0, 'the empty list');
    for (const [code, key] of [['72001', 'F5'], ['72002', 'Control+r']]) {
      const r = await session.settle(
        `window.__QELTO__.invoke('insert_workorder', { code: '${code}', n2n: '33010101', q: '银幕故障', a: '已更换' })`,
      );
      assert.deepEqual(r, { ok: true, value: null });
      pressKeys(app.display, key);
      await waitForCards(session, (c) => c.some((x) => x.gdid === code), `${key} to show ${code}`);
    }
  });

  test('Ctrl+W while a batch runs asks first, as the close button does', { timeout: 60000 }, async () => {
    await service.fault(UPDATE, { hold: true });
    await (await session.find(button('反馈今日工单'))).click();
    await until(async () => (await service.requests()).some((r) => r.path === UPDATE), (x) => x, { what: 'the batch to start' });
    pressKeys(app.display, 'Control+w');
    const question = await until(
      () => session.execute("return document.querySelector('.exit-dialog .exit-question')?.textContent.trim() ?? null"),
      (q) => q !== null,
      { what: 'the question' },
    );
    assert.match(question, /0\/2/);
    await saveScreenshot(session, 'desktop-ctrl-w-asks');
    await (await session.find({ xpath: "//div[contains(@class,'exit-dialog')]//button[normalize-space(.)='取消']" })).click();
    await service.release();
    await until(() => logLines(session), (l) => /^成功反馈 /.test(l.at(-1) ?? ''), { what: 'the batch to end' });
    assert.equal(app.windows().filter((w) => w.title === 'qelto_tools').length, 1);
  });
});

describe('the desktop prefers a dark style', () => {
  let desk;
  let app;
  before(async () => {
    desk = await fakeDesktop({ colorScheme: 1 });
    app = await launch({ env: desk.env });
    await loginShown(app.session);
  }, { timeout: 90000 });
  after(async () => {
    await app?.close();
    desk?.stop();
  });

  const dark = () =>
    app.session.execute("return [document.documentElement.classList.contains('dark'), matchMedia('(prefers-color-scheme: dark)').matches]");

  test('the page follows the portal, at start and when it changes', { timeout: 60000 }, async () => {
    await until(dark, (d) => d[0] && d[1], { what: 'the dark style' });
    await saveScreenshot(app.session, 'desktop-dark-login');
    await desk.setColorScheme(2);
    await until(dark, (d) => !d[0] && !d[1], { what: 'the light style' });
    await desk.setColorScheme(1);
    await until(dark, (d) => d[0] && d[1], { what: 'the dark style again' });
  });
});
