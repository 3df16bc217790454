// Starts the installed program as its desktop entry's Exec line says, under Xvfb (or $DISPLAY)
// and WebKitWebDriver, with no settings (a private, empty HOME), and checks that the window
// reaches the login view, as the package test does. For a machine (or a fresh root) where the
// Debian package was just installed; prints one line, and exits 0 when the login view shows.
//   node scripts/check-login-view.mjs
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { launch } from '../tests/e2e/lib/app.mjs';
import { desktopEntry, execArgv, which } from '../tests/e2e/lib/desktop.mjs';

// Whatever goes wrong, one line says so (an error of a child process the driver or the display
// left comes outside the check's own steps).
process.on('uncaughtException', (e) => {
  console.log(`check-login-view: FAILED: ${e.stack || e}`);
  process.exit(1);
});

const entry = desktopEntry('/usr/share/applications/com.qelto-tools.app.desktop');
const [command, ...args] = execArgv(entry.Exec ?? '');
const binary = command?.includes('/') ? command : command && which(command);

const home = fs.mkdtempSync(path.join(os.tmpdir(), 'qelto-login-view-'));
process.env.HOME = home;
process.env.XDG_CONFIG_HOME = path.join(home, '.config');
process.env.XDG_STATE_HOME = path.join(home, '.local/state');

let app;
try {
  if (!binary) throw new Error(`Exec=${entry.Exec} names no program on PATH`);
  app = await launch({ binary, args });
  await app.session.waitFor(
    "return location.pathname === '/login' && !!document.querySelector('.login-card')",
    60000,
    'the login view',
  );
  console.log(`check-login-view: Exec=${entry.Exec} reached the login view (${os.userInfo().username})`);
} catch (e) {
  console.log(`check-login-view: FAILED: ${e.message}`);
  process.exitCode = 1;
} finally {
  await app?.close();
  fs.rmSync(home, { recursive: true, force: true });
}
