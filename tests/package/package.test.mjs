// The Debian package as a user gets it: its files validate, lintian finds no fault, it
// installs, the desktop entry's command starts the installed program into the login view, and
// removing it leaves nothing behind. Installs on this machine (as root, or through sudo):
//   QELTO_DEB=dist/qelto-tools_0.1.0_amd64.deb node --test tests/package/
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, test } from 'node:test';

import { launch, saveScreenshot } from '../e2e/lib/app.mjs';
import { desktopEntry, execArgv, which } from '../e2e/lib/desktop.mjs';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const APP_ID = 'com.qelto-tools.app';
// The AppStream component id: the application id without its hyphen (see packaging/).
const METAINFO_ID = 'com.qelto_tools.app';
const PACKAGE = 'qelto-tools';
const VERSION = /project\(qelto_tools VERSION ([0-9.]+)/.exec(
  fs.readFileSync(path.join(ROOT, 'CMakeLists.txt'), 'utf8'),
)[1];

function debFile() {
  if (process.env.QELTO_DEB) return path.resolve(process.env.QELTO_DEB);
  const arch = execFileSync('dpkg', ['--print-architecture'], { encoding: 'utf8' }).trim();
  return path.join(ROOT, 'dist', `${PACKAGE}_${VERSION}_${arch}.deb`);
}
const DEB = debFile();

// Runs a command; answers {status, out} with standard output and error together.
function run(cmd, args, options = {}) {
  const r = spawnSync(cmd, args, { encoding: 'utf8', maxBuffer: 64 << 20, ...options });
  if (r.error) throw r.error;
  return { status: r.status, out: `${r.stdout}${r.stderr}` };
}
const asRoot = (cmd, args) =>
  process.getuid() === 0 ? run(cmd, args) : run('sudo', ['-n', cmd, ...args]);
const installed = () => run('dpkg-query', ['-W', '-f=${Status}', PACKAGE]);

// AppStream's warnings that only a fact the project lacks would mend: AppStream 1.0 (Debian 13)
// asks for a public homepage, and the project has none. Validation may fail on these alone.
const UNMENDABLE_WARNINGS = ['url-homepage-missing'];
const unmendable = (line) => line.startsWith('W: ') && UNMENDABLE_WARNINGS.some((w) => line.includes(`: ${w}`));
// appstreamcli's errors and warnings other than those; the validation's exit status must be 0
// unless one of those was all it found.
function appstreamFindings({ status, out }) {
  // validate-tree indents its findings under the file they are of.
  const lines = out.split('\n').map((line) => line.trim()).filter((line) => /^[EW]: /.test(line));
  const findings = lines.filter((line) => !unmendable(line));
  if (status !== 0 && !lines.some(unmendable)) findings.push(`exit status ${status}:\n${out}`);
  return findings;
}

let tree; // the package's files, unpacked
let files = []; // what dpkg says the installed package owns
before(() => {
  assert.ok(fs.existsSync(DEB), `no package at ${DEB}: run scripts/package.sh`);
  tree = fs.mkdtempSync(path.join(os.tmpdir(), 'qelto-deb-'));
  execFileSync('dpkg-deb', ['-x', DEB, tree]);
});
after(() => {
  if (tree) fs.rmSync(tree, { recursive: true, force: true });
  // A failed run must not leave the package on the machine.
  if (installed().status === 0) asRoot('dpkg', ['-r', PACKAGE]);
});

test('the package carries the program, the desktop entry, icons, metainfo and documents', () => {
  const expected = [
    'usr/bin/qelto_tools',
    `usr/share/applications/${APP_ID}.desktop`,
    `usr/share/icons/hicolor/scalable/apps/${APP_ID}.svg`,
    ...[48, 128, 256].map((s) => `usr/share/icons/hicolor/${s}x${s}/apps/${APP_ID}.png`),
    `usr/share/metainfo/${METAINFO_ID}.metainfo.xml`,
    'usr/share/man/man1/qelto_tools.1.gz',
    ...['README.md.gz', 'copyright', 'changelog.gz', 'settings.toml.example'].map(
      (f) => `usr/share/doc/${PACKAGE}/${f}`,
    ),
  ];
  for (const f of expected) assert.ok(fs.existsSync(path.join(tree, f)), f);
  // PNG icons at their nominal sizes (width and height from the IHDR chunk).
  for (const s of [48, 128, 256]) {
    const png = fs.readFileSync(path.join(tree, `usr/share/icons/hicolor/${s}x${s}/apps/${APP_ID}.png`));
    assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20)], [s, s]);
  }

  const fields = execFileSync('dpkg-deb', ['-f', DEB, 'Package', 'Version', 'Depends'], { encoding: 'utf8' });
  assert.match(fields, new RegExp(`^Package: ${PACKAGE}$`, 'm'));
  assert.match(fields, new RegExp(`^Version: ${VERSION.replace(/\./g, '\\.')}$`, 'm'));
  const depends = /^Depends: (.*)$/m.exec(fields)[1].split(/,\s*/).map((d) => d.split(' ')[0]);
  // What each dependency provides besides its own name: a release may rename a library's
  // package (Debian 13's libgtk-3-0t64) and have it provide the old name.
  const provided = new Set(depends);
  for (const d of depends) {
    const p = run('dpkg-query', ['-W', '-f=${Provides}', d]);
    if (p.status === 0) for (const name of p.out.split(/,\s*/)) if (name) provided.add(name.split(' ')[0]);
  }
  for (const lib of ['libwebkit2gtk-4.1-0', 'libgtk-3-0', 'libcurl4', 'libpq5', 'libmodest0', 'libc6']) {
    assert.ok(provided.has(lib), `Depends lacks ${lib}: ${depends}`);
  }
  // fmt is compiled in: its library's package name differs between releases.
  for (const d of depends) assert.doesNotMatch(d, /^libfmt/, `Depends has ${d}`);
  for (const d of depends) {
    assert.doesNotMatch(d, /nodejs|npm|postgresql-\d|gcc-\d|g\+\+|cmake|-dev$|gtest|xvfb/, `Depends has ${d}`);
  }

  // libxlsxwriter's package and soname differ between releases: the program loads either at run
  // time, links neither, and depends on one of the two.
  assert.match(fields, /^Depends: (.*, )?libxlsxwriter8 \| libxlsxwriter4(,|$)/m);
  const needed = execFileSync('readelf', ['-d', path.join(tree, 'usr/bin/qelto_tools')], { encoding: 'utf8' });
  assert.doesNotMatch(needed, /NEEDED.*libxlsxwriter/);

  // Nothing of the build tree: no path into it and no test certificate.
  const program = fs.readFileSync(path.join(tree, 'usr/bin/qelto_tools'));
  assert.equal(program.indexOf(ROOT), -1, 'the program names a path of the build tree');
  const example = fs.readFileSync(path.join(tree, `usr/share/doc/${PACKAGE}/settings.toml.example`), 'utf8');
  assert.doesNotMatch(example, /^\s*(db_password|ai_api_key)\s*=\s*"[^"]+"/m, 'a secret in the example');
  const copyright = fs.readFileSync(path.join(tree, `usr/share/doc/${PACKAGE}/copyright`), 'utf8');
  assert.match(copyright, /^Files: ui\/node_modules\/element-plus\/\*\nCopyright: .+\nLicense: MIT$/m);
});

test('desktop-file-validate and appstreamcli validate --no-net find no error', () => {
  const desktop = path.join(tree, `usr/share/applications/${APP_ID}.desktop`);
  const d = run('desktop-file-validate', [desktop]);
  assert.equal(d.status, 0, d.out);
  assert.doesNotMatch(d.out, /error:/i);

  const metainfo = path.join(tree, `usr/share/metainfo/${METAINFO_ID}.metainfo.xml`);
  const a = run('appstreamcli', ['validate', '--no-net', metainfo]);
  assert.deepEqual(appstreamFindings(a), [], a.out);
  const xml = fs.readFileSync(metainfo, 'utf8');
  assert.match(xml, new RegExp(`<release version="${VERSION.replace(/\./g, '\\.')}" date="\\d{4}-\\d\\d-\\d\\d"/`));
  assert.match(xml, new RegExp(`<launchable type="desktop-id">${APP_ID}.desktop</launchable>`));
  // The tree as a whole: metainfo, desktop entry and icons agree.
  const t = run('appstreamcli', ['validate-tree', '--no-net', tree]);
  assert.deepEqual(appstreamFindings(t), [], t.out);
});

test('lintian reports no error and no warning', { timeout: 300000 }, () => {
  const l = run('lintian', ['--no-tag-display-limit', DEB]);
  const tags = l.out.split('\n').filter((line) => /^[EWIPX]: /.test(line));
  console.log(tags.join('\n'));
  // lintian's own run of appstreamcli fails where that finds only an unmendable warning.
  const metainfo = path.join(tree, `usr/share/metainfo/${METAINFO_ID}.metainfo.xml`);
  const onlyUnmendable = appstreamFindings(run('appstreamcli', ['validate', '--no-net', metainfo])).length === 0;
  const tolerated = (t) => onlyUnmendable && / appstream-metadata-validation-failed\b/.test(t);
  assert.deepEqual(tags.filter((t) => /^[EW]: /.test(t) && !tolerated(t)), []);
  if (!tags.some(tolerated)) assert.ok(l.status === 0, l.out);
});

test('dpkg -i installs it; the program answers --version from /usr/bin', { timeout: 300000 }, () => {
  const r = asRoot('dpkg', ['-i', DEB]);
  assert.equal(r.status, 0, r.out);
  assert.match(installed().out, /install ok installed/);
  files = run('dpkg', ['-L', PACKAGE]).out.trim().split('\n').filter((f) => f !== '/.');
  assert.ok(files.includes('/usr/bin/qelto_tools'));
  const v = run('/usr/bin/qelto_tools', ['--version']);
  assert.deepEqual(v, { status: 0, out: `qelto_tools ${VERSION}\n` });
});

// As a new user starts it: no settings file and no settings in the environment.
function withoutSettings() {
  for (const name of Object.keys(process.env)) if (name.startsWith('QELTO_TOOLS_')) delete process.env[name];
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'qelto-home-'));
  process.env.HOME = home;
  process.env.XDG_CONFIG_HOME = path.join(home, '.config');
}

test('the desktop entry\'s command opens the window in the login view, without settings', { timeout: 120000 }, async () => {
  withoutSettings();
  const entry = desktopEntry(`/usr/share/applications/${APP_ID}.desktop`);
  assert.equal(entry.Terminal, 'false');
  assert.equal(entry.Icon, APP_ID);
  const [command, ...args] = execArgv(entry.Exec);
  const binary = command.includes('/') ? command : which(command);
  assert.equal(binary, '/usr/bin/qelto_tools', `Exec=${entry.Exec} resolves to ${binary}`);

  const app = await launch({ binary, args });
  try {
    const { session } = app;
    await session.waitFor(
      "return location.pathname === '/login' && !!document.querySelector('.login-card')",
      30000,
      'the login view',
    );
    await saveScreenshot(session, 'package-login');
    const [win] = app.windows().filter((w) => w.title === 'qelto_tools');
    assert.ok(win, JSON.stringify(app.windows()));
    const xprop = (...props) =>
      execFileSync('xprop', ['-id', win.id, ...props], {
        env: { ...process.env, DISPLAY: app.display },
        encoding: 'utf8',
        maxBuffer: 64 << 20,
      });
    // The desktop matches the window to its entry by class, and shows the theme's icon.
    assert.match(xprop('WM_CLASS'), new RegExp(`= "${entry.StartupWMClass}", "${entry.StartupWMClass}"$`, 'm'));
    assert.match(xprop('_NET_WM_ICON').split('\n')[0], /^_NET_WM_ICON\(CARDINAL\) = /);
  } finally {
    await app.close();
  }
});

test('dpkg -r removes it and leaves no file behind', { timeout: 300000 }, () => {
  assert.ok(files.length > 0, 'not installed');
  const r = asRoot('dpkg', ['-r', PACKAGE]);
  assert.equal(r.status, 0, r.out);
  assert.notEqual(installed().status, 0, 'dpkg still knows the package');
  for (const f of files) {
    if (!fs.existsSync(f)) continue;
    // Only shared folders stay, and those belong to other packages.
    assert.ok(fs.statSync(f).isDirectory(), `left behind: ${f}`);
    assert.equal(run('dpkg-query', ['-S', f]).status, 0, `left behind: ${f}`);
  }
});
