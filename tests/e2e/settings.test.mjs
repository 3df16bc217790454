// A first start in the real window: nothing configured, the login view sends the user to the
// settings, where every field is filled in from empty, checked against the stand-in service, the
// private cluster and the stand-in AI endpoint, and saved (secrets into a real Secret Service on a
// private bus); the program restarts itself and signs in with what was saved. The tests of this
// file run in order and build on each other.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { launchAttached, saveScreenshot } from './lib/app.mjs';
import { button, field, type, until, waitForToast } from './lib/ui.mjs';
import { Key } from './lib/webdriver.mjs';
import { database, randomWord, secretService, standin } from './lib/world.mjs';

const user = `e2e_${randomWord(10).toLowerCase()}`;
const password = `pw-${randomWord(16)}`;
const ROOT = path.resolve(import.meta.dirname, '../..');

let db;
let service;
let keyring;
let app;
let firstCmdline;
let firstEnviron;

before(async () => {
  db = database();
  service = await standin({ accounts: [{ user, password, display: 'Settings Tester' }] });
  keyring = secretService('keyring');
  // Nothing but one environment value: the model, to be shown read-only.
  app = await launchAttached({ env: { ...keyring.env, QELTO_TOOLS_AI_MODEL: 'env-model' } });
  const [pid] = app.running();
  firstCmdline = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8');
  firstEnviron = process.getuid() === 0 ? fs.readFileSync(`/proc/${pid}/environ`, 'utf8') : null;
  await app.session.waitFor("return location.pathname === '/login' && !!document.querySelector('.login-card')", 30000);
}, { timeout: 120000 });

after(async () => {
  await app?.close();
  keyring?.stop();
  await service?.stop();
  db?.stop();
});

// The secrets of this run: they may sit in the keyring and nowhere else.
const secrets = () => [db.env.QELTO_TOOLS_DB_PASSWORD, service.aiKey];

// The page as the DOM holds it, field values included.
const pageText = (session) =>
  session.execute(`return document.documentElement.outerHTML + '\\n' +
    [...document.querySelectorAll('input, textarea')].map((e) => e.value).join('\\n')`);

async function expectNoSecretShown(session) {
  const page = await pageText(session);
  const { stdout, stderr } = app.output();
  for (const s of secrets()) {
    assert.ok(!page.includes(s), 'a secret in the page');
    assert.ok(!stdout.includes(s) && !stderr.includes(s), 'a secret in the output');
  }
}

const checkResult = (session, group) =>
  session.execute(`const r = document.querySelector('section[data-group="${group}"] .check-result');
    return r ? { ok: r.classList.contains('is-ok'), text: r.textContent.trim() } : null`);

async function check(session, group, buttonText) {
  const before = JSON.stringify(await checkResult(session, group));
  await (await session.find(button(buttonText))).click();
  return until(
    () => checkResult(session, group),
    (r) => r !== null && JSON.stringify(r) !== before,
    { what: `the outcome of ${buttonText}`, timeoutMs: 30000 },
  );
}

const sourceOf = (session, label) =>
  session.execute(
    `const item = [...document.querySelectorAll('.el-form-item')].find((i) =>
       i.querySelector('.el-form-item__label')?.textContent.trim() === arguments[0]);
     return item?.querySelector('.field-source')?.textContent.replace(/\\s+/g, ' ').trim() ?? null`,
    label,
  );

// The text shown under a field, or null.
const errorUnder = (session, label) =>
  session.execute(
    `const item = [...document.querySelectorAll('.el-form-item')].find((i) =>
       i.querySelector('.el-form-item__label')?.textContent.trim() === arguments[0]);
     return item?.querySelector('.field-error')?.textContent.trim() ?? null`,
    label,
  );

const alerts = (session) =>
  session.execute("return [...document.querySelectorAll('.save-alert')].map((a) => a.textContent.trim())");

test('a first start: the login view sends the user to the settings', { timeout: 60000 }, async () => {
  const { session } = app;
  await session.waitFor("return document.querySelector('.login-card').innerText.includes('尚未配置服务器，请先打开设置')");
  await type(session, '用户名', user);
  await type(session, '密码', password);
  await (await session.find(button('登录'))).click();
  await waitForToast(session, 'error', '尚未配置服务器，请先打开设置');
  await saveScreenshot(session, 'e2e-settings-first-start');
  assert.equal((await service.requests()).length, 0);
  await (await session.find(button('设置'))).click();
  await session.waitFor("return location.pathname === '/settings' && !!document.querySelector('.settings-card')");
});

test('fill in from empty, check, refuse a bad value, save into the keyring', { timeout: 120000 }, async () => {
  const { session } = app;
  await session.waitFor("return document.querySelectorAll('section.settings-group').length === 3");
  for (const label of ['密码', 'API 密钥']) {
    assert.equal(await (await session.find(field(label))).property('placeholder'), '未设置');
  }
  const model = await session.find(field('模型'));
  assert.equal(await model.property('value'), 'env-model');
  assert.equal(await model.enabled(), false);
  assert.equal(await sourceOf(session, '模型'), '由环境变量 QELTO_TOOLS_AI_MODEL 设置');

  await type(session, '服务地址', 'qelto.test');
  await type(session, '数据库地址', db.env.QELTO_TOOLS_DB_HOST);
  await type(session, '端口', db.env.QELTO_TOOLS_DB_PORT);
  await type(session, '用户', db.env.QELTO_TOOLS_DB_USER);
  await type(session, '密码', 'not-the-password');
  await type(session, '数据库名', db.env.QELTO_TOOLS_DB_NAME);
  await type(session, 'AI 地址', 'ai.qelto.test');
  await type(session, 'API 密钥', service.aiKey);
  await (await session.find({ css: '.settings-advanced .el-collapse-item__header' })).click();
  await session.waitFor("return document.querySelector('.settings-advanced .el-collapse-item').classList.contains('is-active')");
  await type(session, 'CA 证书文件', path.join(ROOT, 'tests/fixtures/tls/ca.pem'));
  const lines = service.env.QELTO_TOOLS_CONNECT_TO.split(',');
  await type(session, '连接映射', lines.join(Key.ENTER));

  const wrong = await check(session, 'database', '测试数据库连接');
  assert.equal(wrong.ok, false);
  assert.match(wrong.text, /^数据库连接失败: .*password authentication failed/);
  await type(session, '密码', db.env.QELTO_TOOLS_DB_PASSWORD);
  assert.deepEqual(await check(session, 'database', '测试数据库连接'), { ok: true, text: '数据库连接成功' });
  assert.deepEqual(await check(session, 'service', '测试服务连接'), {
    ok: true,
    text: '服务可以访问: HTTP 404 Not Found',
  });
  assert.deepEqual(await check(session, 'ai', '测试 AI 接口'), { ok: true, text: 'AI 接口可用，收到了格式正确的回答' });

  await type(session, '端口', '70000');
  await (await session.find(button('保存'))).click();
  await until(() => alerts(session), (a) => a.includes('设置有误: 端口必须是 1 到 65535 之间的整数'), {
    what: 'the refusal',
  });
  const file = path.join(keyring.env.XDG_CONFIG_HOME, 'qelto_tools/settings.toml');
  assert.equal(fs.existsSync(file), false);

  await type(session, '端口', db.env.QELTO_TOOLS_DB_PORT);
  await (await session.find(button('保存'))).click();
  await until(() => alerts(session), (a) => a.some((t) => t.startsWith('设置已保存，重启后生效')), { what: 'saved' });
  await session.execute('document.querySelector(".settings-page").scrollTop = 0');
  await saveScreenshot(session, 'e2e-settings-saved');

  assert.equal(fs.statSync(file).mode & 0o777, 0o600);
  const text = fs.readFileSync(file, 'utf8');
  assert.match(text, /service_host = ['"]qelto\.test['"]/);
  assert.doesNotMatch(text, /ai_model|db_password|ai_api_key/);
  assert.equal(keyring.lookup('db_password'), db.env.QELTO_TOOLS_DB_PASSWORD);
  assert.equal(keyring.lookup('ai_api_key'), service.aiKey);
  // The typed secrets have left the page; the fields only say that a secret is set.
  assert.equal(await (await session.find(field('密码'))).property('placeholder'), '已设置（留空则不变）');
  assert.equal(await sourceOf(session, '密码'), '来源：系统密钥环 重启后生效');
  await expectNoSecretShown(session);
});

// The saved password belongs to the server it was saved for: with another port in the form and
// the field left empty, the check sends nothing and asks for it under the field, and so does
// saving.
test('a changed database address asks for the password again', { timeout: 60000 }, async () => {
  const { session } = app;
  const asked = '数据库地址已更改，请重新输入密码';
  await type(session, '端口', String(Number(db.env.QELTO_TOOLS_DB_PORT) + 1));
  assert.deepEqual(await check(session, 'database', '测试数据库连接'), { ok: false, text: asked });
  await until(() => errorUnder(session, '密码'), (t) => t === asked, { what: 'the text under 密码' });
  const marked = "return document.querySelector('[data-key=\"db_password\"]').classList.contains('is-error')";
  assert.equal(await session.execute(marked), true);
  await (await session.find(button('保存'))).click();
  await until(() => alerts(session), (a) => a.includes(asked), { what: 'saving asking for the password' });
  await session.execute("document.querySelector('[data-key=\"db_password\"]').scrollIntoView({ block: 'center' })");
  await saveScreenshot(session, 'e2e-settings-asks-for-the-password');
  // Typing the password takes the text away; nothing was saved meanwhile.
  await type(session, '密码', 'typed');
  await until(() => errorUnder(session, '密码'), (t) => t === null, { what: 'the text under 密码 gone' });
  assert.equal(await session.execute(marked), false);
  await type(session, '密码', '');
  await type(session, '端口', db.env.QELTO_TOOLS_DB_PORT);
  assert.equal(keyring.lookup('db_password'), db.env.QELTO_TOOLS_DB_PASSWORD);
  await expectNoSecretShown(session);
});

test('立即重启: the old process ends with 0, the new one reads the keyring and signs in', { timeout: 120000 }, async () => {
  // The click's own answer may never come: the process it went to ends.
  await (await app.session.find(button('立即重启'))).click().catch(() => {});
  assert.deepEqual(await app.exited, { code: 0, signal: null });
  const [pid] = await until(app.running, (p) => p.length === 1, { what: 'the new process' });
  // While the kernel replaces a process's program both read empty for a moment.
  const read = (name) => {
    try {
      return fs.readFileSync(`/proc/${pid}/${name}`, 'utf8');
    } catch {
      return '';
    }
  };
  // The program is not dumpable: only root may read its environment from outside.
  const started = await until(
    () => ({ cmdline: read('cmdline'), environ: read('environ') }),
    (s) => s.cmdline && (firstEnviron === null || s.environ),
    { what: "the new process's command line and environment" },
  );
  assert.equal(started.cmdline, firstCmdline);
  if (firstEnviron !== null) assert.equal(started.environ, firstEnviron);

  const session = await app.attach();
  await session.waitFor("return location.pathname === '/login' && !!document.querySelector('.login-card')", 30000);
  assert.doesNotMatch(await session.execute("return document.querySelector('.login-card').innerText"), /尚未配置服务器/);

  await (await session.find(button('设置'))).click();
  await session.waitFor("return document.querySelectorAll('section.settings-group').length === 3");
  assert.equal(await sourceOf(session, '密码'), '来源：系统密钥环');
  assert.equal(await sourceOf(session, '服务地址'), '来源：设置文件');
  assert.equal(await (await session.find(field('API 密钥'))).property('placeholder'), '已设置（留空则不变）');
  await expectNoSecretShown(session);
  await (await session.find(button('返回'))).click();

  await session.waitFor("return location.pathname === '/login'");
  await type(session, '用户名', user);
  await type(session, '密码', password);
  await (await session.find(button('登录'))).click();
  await waitForToast(session, 'success', `用户 ${user} 的表已创建`);
  await session.waitFor("return location.pathname === '/workorder'");
  await saveScreenshot(session, 'e2e-settings-signed-in');
  await expectNoSecretShown(session);
});
