// Closing the window ends the process with status 0 at once, even while a command runs.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, test } from 'node:test';

import { launch, statusWrapper } from './lib/app.mjs';

let app;
after(async () => app?.close());

test('closing the window while a command runs ends the process with status 0', { timeout: 60000 }, async () => {
  const statusFile = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'qelto-status-')), 'status');
  app = await launch({ binary: statusWrapper(statusFile) });
  const { session } = app;
  await session.waitFor("return document.readyState === 'complete'");
  // A call that would run far longer than this test may.
  await session.execute(
    "window.__QELTO__.invoke('test_sleep', { ms: '600000', tag: 'late' }); return null",
  );
  await session.closeWindow().catch(() => {});
  for (let i = 0; !fs.existsSync(statusFile) || !fs.readFileSync(statusFile, 'utf8').trim(); ++i) {
    assert.ok(i < 400, 'the process did not end');
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.equal(fs.readFileSync(statusFile, 'utf8').trim(), '0');
});
