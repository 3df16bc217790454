// qelto_fake_desktop and lib/session-bus.mjs against clients other than the application: gdbus,
// and (where python3-gi is installed) a GLib application sending GNotifications the way
// GApplication does.
import assert from 'node:assert/strict';
import { execFile, execFileSync, spawn } from 'node:child_process';
import { after, before, test } from 'node:test';
import { promisify } from 'node:util';

import { fakeDesktop, fakeDesktopBinary } from './lib/session-bus.mjs';

const run = promisify(execFile);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls until `done()` answers something; gives up after a while, so that a test that fails
// still ends (and stops what it started). `what()` says what it was waiting for.
async function poll(done, what) {
  for (let i = 0; i < 200; ++i, await sleep(50)) {
    const result = done();
    if (result) return result;
  }
  throw new Error(`still waiting for ${what()}`);
}

let desktop;

before(async () => {
  desktop = await fakeDesktop({ colorScheme: 1 });
});

after(async () => {
  await desktop?.stop();
});

const NOTIFICATIONS = ['org.freedesktop.Notifications', '/org/freedesktop/Notifications'];
const PORTAL = ['org.freedesktop.portal.Desktop', '/org/freedesktop/portal/desktop'];

// A method call on the desktop's bus; answers gdbus's text of the reply.
async function call([dest, object], method, ...args) {
  const { stdout } = await run('gdbus', ['call', '--session', '-d', dest, '-o', object, '-m', method, ...args], {
    env: { ...process.env, ...desktop.env },
  });
  return stdout.trim();
}

const notify = (summary, body, { replaces = 0, actions = '[]', hints = '{}' } = {}) =>
  call(NOTIFICATIONS, 'org.freedesktop.Notifications.Notify', 'tester', String(replaces), '',
    JSON.stringify(summary), JSON.stringify(body), actions, hints, '5000').then(
    (reply) => Number(/^\(uint32 (\d+),\)$/.exec(reply)[1]));

// The signals that the owner of `dest` sends, as `gdbus monitor` prints them.
async function monitor(dest) {
  const child = spawn('gdbus', ['monitor', '--session', '--dest', dest], { env: { ...process.env, ...desktop.env } });
  let out = '';
  child.stdout.on('data', (d) => (out += d));
  const until = (re) =>
    poll(() => {
      assert.equal(child.exitCode, null, `gdbus monitor ended: ${out}`);
      return re.exec(out);
    }, () => `${re} in:\n${out}`);
  // Printed once it has asked for the signals.
  try {
    await until(/is owned by/);
  } catch (e) {
    child.kill();
    throw e;
  }
  return { until, stop: () => child.kill() };
}

test('Notify calls are recorded as sent; CloseNotification closes them', { timeout: 30000 }, async () => {
  const body = 'Käse, "quoted"\nsecond line\u0001';
  const first = await notify('Ten work orders sent', body, {
    actions: '["default", "", "retry", "Retry"]',
    hints: '{"desktop-entry": <"com.qelto-tools.app">, "urgency": <byte 2>, "resident": <true>, ' +
      '"x": <int32 -5>, "image-data": <(1, 2)>}',
  });
  const second = await notify('Second', '');
  assert.notEqual(first, 0);
  assert.notEqual(second, first);
  assert.equal(await notify('Second, again', 'new text', { replaces: second }), second);

  const n = await desktop.waitForNotification((e) => e.id === first);
  assert.deepEqual(
    { app_name: n.app_name, summary: n.summary, body: n.body, actions: n.actions, hints: n.hints },
    {
      app_name: 'tester',
      summary: 'Ten work orders sent',
      body,
      actions: ['default', '', 'retry', 'Retry'],
      hints: { 'desktop-entry': 'com.qelto-tools.app', urgency: 2, resident: true, x: -5, 'image-data': { type: '(ii)' } },
    },
  );
  const replaced = await desktop.waitForNotification((e) => e.replaces_id === second);
  assert.equal(replaced.body, 'new text');
  assert.deepEqual(desktop.notifications().map((e) => e.id), [first, second, second]);

  assert.equal(await call(NOTIFICATIONS, 'org.freedesktop.Notifications.GetCapabilities'), "(['actions', 'body'],)");

  const signals = await monitor(NOTIFICATIONS[0]);
  try {
    await call(NOTIFICATIONS, 'org.freedesktop.Notifications.CloseNotification', String(first));
    await signals.until(new RegExp(`NotificationClosed \\(uint32 ${first}, uint32 3\\)`));
    assert.deepEqual(desktop.withdrawn(), [first]);
  } finally {
    signals.stop();
  }
});

test('invoke sends ActionInvoked and then NotificationClosed as dismissed', { timeout: 30000 }, async () => {
  const signals = await monitor(NOTIFICATIONS[0]);
  try {
    // Keys of GLib's buttons are detailed action names, spaces and quotes included.
    await desktop.invoke(41, "app.open('a b')");
    await signals.until(/ActionInvoked \(uint32 41, "app\.open\('a b'\)"\)\n.*NotificationClosed \(uint32 41, uint32 2\)/);
  } finally {
    signals.stop();
  }
  await assert.rejects(desktop.invoke('x', 'default'), /usage: invoke ID ACTION/);
  await assert.rejects(desktop.invoke(3, ''), /usage: invoke ID ACTION/);
  // Commands after a rejected one are still answered in turn.
  await desktop.invoke(3, 'default');
});

test('the settings portal answers the colour scheme and says when it changes', { timeout: 30000 }, async () => {
  const S = 'org.freedesktop.portal.Settings';
  const appearance = ['org.freedesktop.appearance', 'color-scheme'];
  assert.equal(await call(PORTAL, `${S}.ReadOne`, ...appearance), '(<uint32 1>,)');
  // Read, the older method, wraps the value in one more variant.
  assert.equal(await call(PORTAL, `${S}.Read`, ...appearance), '(<<uint32 1>>,)');
  const all = "({'org.freedesktop.appearance': {'color-scheme': <uint32 1>}},)";
  assert.equal(await call(PORTAL, `${S}.ReadAll`, '[]'), all);
  assert.equal(await call(PORTAL, `${S}.ReadAll`, '["org.freedesktop.*"]'), all);
  assert.equal(await call(PORTAL, `${S}.ReadAll`, '["org.gnome.*"]'), '(@a{sa{sv}} {},)');
  assert.equal(await call(PORTAL, 'org.freedesktop.DBus.Properties.Get', S, 'version'), '(<uint32 2>,)');
  for (const [ns, key] of [['org.freedesktop.appearance', 'accent-color'], ['org.gnome.desktop.interface', 'color-scheme']]) {
    await assert.rejects(call(PORTAL, `${S}.ReadOne`, ns, key), /org\.freedesktop\.portal\.Error\.NotFound/);
  }

  const signals = await monitor(PORTAL[0]);
  try {
    await desktop.setColorScheme(2);
    await signals.until(/SettingChanged \('org\.freedesktop\.appearance', 'color-scheme', <uint32 2>\)/);
  } finally {
    signals.stop();
  }
  assert.equal(await call(PORTAL, `${S}.ReadOne`, ...appearance), '(<uint32 2>,)');
});

test('a second fake desktop on the same bus ends with a message', { timeout: 30000 }, async () => {
  // Its input stays open: at its end it would stop anyway.
  const child = spawn(fakeDesktopBinary(), [], { env: { ...process.env, ...desktop.env }, stdio: ['pipe', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  const [code] = await new Promise((r) => child.once('exit', (...a) => r(a)));
  child.stdin.destroy();
  assert.equal(code, 1);
  assert.match(stderr, /cannot own org\.freedesktop\./);
});

// A GApplication whose notifications go to org.freedesktop.Notifications (GLib's "freedesktop"
// backend: nothing owns org.gtk.Notifications on this bus). Prints the actions it is asked to
// run; ends with its input.
const GLIB_APP = `
import sys, gi
gi.require_version('Gio', '2.0')
from gi.repository import Gio, GLib
app = Gio.Application.new('com.qelto_tools.FakeDesktopCheck', Gio.ApplicationFlags.NON_UNIQUE)
def report(what):
    print(what, flush=True)
for name, ptype in (('open', GLib.VariantType.new('s')), ('retry', None)):
    action = Gio.SimpleAction.new(name, ptype)
    action.connect('activate', lambda a, p: report(a.get_name() + (' ' + p.get_string() if p else '')))
    app.add_action(action)
app.connect('activate', lambda a: report('activate'))
app.register(None)
for id in ('a', 'b'):
    n = Gio.Notification.new('With actions ' + id)
    n.set_body('K\u00e4se')
    n.set_default_action_and_target('app.open', GLib.Variant('s', 'today'))
    n.add_button('Retry', 'app.retry')
    app.send_notification(id, n)
app.send_notification('c', Gio.Notification.new('Plain'))
loop = GLib.MainLoop()
GLib.io_add_watch(GLib.IOChannel.unix_new(0), GLib.IO_IN | GLib.IO_HUP, lambda *_: loop.quit())
loop.run()
`;

const hasPythonGi = (() => {
  try {
    execFileSync('/usr/bin/python3', ['-c', "import gi; gi.require_version('Gio', '2.0')"], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
})();

test('a GLib application\'s notifications reach it and its clicks reach the application',
  { timeout: 30000, skip: !hasPythonGi && 'python3-gi is not installed' }, async () => {
    const child = spawn('/usr/bin/python3', ['-c', GLIB_APP], {
      env: { ...process.env, ...desktop.env },
      stdio: ['pipe', 'pipe', 'inherit'],
    });
    let out = '';
    child.stdout.on('data', (d) => (out += d));
    const reported = (line) =>
      poll(() => {
        assert.equal(child.exitCode, null, `the GLib application ended: ${out}`);
        return out.split('\n').includes(line);
      }, () => `${line} in:\n${out}`);
    try {
      const a = await desktop.waitForNotification((n) => n.summary === 'With actions a');
      const b = await desktop.waitForNotification((n) => n.summary === 'With actions b');
      const c = await desktop.waitForNotification((n) => n.summary === 'Plain');
      // No app_name; the application id as desktop-entry; the default action as "default", a
      // button as its detailed action name.
      assert.equal(a.app_name, '');
      assert.equal(a.body, 'Käse');
      assert.deepEqual(a.hints, { 'desktop-entry': 'com.qelto_tools.FakeDesktopCheck', urgency: 1 });
      assert.deepEqual(a.actions, ['default', '', 'app.retry', 'Retry']);
      assert.deepEqual(c.actions, []);

      await desktop.invoke(a.id, 'default');
      await reported('open today');
      await desktop.invoke(b.id, 'app.retry');
      await reported('retry');
      // Without a default action, a click on the notification activates the application.
      await desktop.invoke(c.id, 'default');
      await reported('activate');
    } finally {
      child.stdin.end();
      if (child.exitCode === null) await new Promise((r) => child.once('exit', r));
    }
  });
