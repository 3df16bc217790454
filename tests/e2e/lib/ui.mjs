// The page's views as a user finds them in the window: fields by their labels, buttons by their
// texts, the log panel, the toasts and the work-order cards.

import { Key } from './webdriver.mjs';

const quote = (text) => (text.includes("'") ? `"${text}"` : `'${text}'`);
const hasClass = (name) => `contains(concat(' ', normalize-space(@class), ' '), ' ${name} ')`;

// The input or text area of the form item labelled `label`.
export const field = (label) => ({
  xpath:
    `//div[${hasClass('el-form-item')}][./label[normalize-space(.)=${quote(label)}] or ` +
    `./div/label[normalize-space(.)=${quote(label)}]]//*[self::input or self::textarea]`,
});

// A button by its text.
export const button = (text) => ({ xpath: `//button[normalize-space(.)=${quote(text)}]` });

// A radio button of a radio group by its text.
export const radio = (text) => ({
  xpath: `//label[${hasClass('el-radio')}][normalize-space(.)=${quote(text)}]`,
});

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls `read` until `accept` is true of its value; answers that value. On time-out the error
// carries the last value seen.
export async function until(read, accept, { timeoutMs = 20000, what = 'condition' } = {}) {
  const end = Date.now() + timeoutMs;
  let last;
  for (;;) {
    last = await read();
    if (accept(last)) return last;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}; last seen: ${JSON.stringify(last)}`);
    await sleep(100);
  }
}

// Replaces the text of a field as a user would: select all, delete, type. (WebDriver's clear
// empties the field without an input event, so the page's model would keep the old text.)
export async function type(session, label, text) {
  const e = await session.find(field(label));
  await e.sendKeys(`${Key.CONTROL}a${Key.CONTROL}${Key.BACKSPACE}${text}`);
  return e;
}

export async function fieldValue(session, label) {
  return (await session.find(field(label))).property('value');
}

// The log panel's lines (it is a disabled text area: its value, not its text).
export async function logLines(session) {
  const value = await fieldValue(session, '日志');
  return value === '' ? [] : value.replace(/\n$/, '').split('\n');
}

// Clicks the button `text` and waits until the log has changed and ends with `last` (a text, or
// a RegExp for the last line), and the view is no longer busy; answers the whole log.
export async function press(session, text, last, timeoutMs = 30000) {
  const matches = (line) => (last instanceof RegExp ? last.test(line) : line === last);
  const before = JSON.stringify(await logLines(session));
  await (await session.find(button(text))).click();
  const lines = await until(
    () => logLines(session),
    (l) => JSON.stringify(l) !== before && l.length > 0 && matches(l.at(-1)),
    { timeoutMs, what: `log line ${last} after ${text}` },
  );
  await until(() => session.find(button('创建工单')).then((b) => b.enabled()), Boolean, {
    what: 'the buttons to be enabled again',
  });
  return lines;
}

// The toasts on screen: their style and text. Read in one go in the page, since a toast may go
// away between two WebDriver calls (and while it fades WebDriver reads no text from it).
export function toasts(session) {
  return session.execute(`return [...document.querySelectorAll('.el-message')].map((t) => ({
    kind: (t.className.match(/el-message--(\\w+)/) || [])[1],
    text: t.textContent.trim(),
  }))`);
}

export async function waitForToast(session, kind, text, timeoutMs = 20000) {
  const seen = new Set();
  const end = Date.now() + timeoutMs;
  for (;;) {
    for (const t of await toasts(session)) {
      if (t.kind === kind && t.text === text) return;
      seen.add(JSON.stringify(t));
    }
    if (Date.now() > end) throw new Error(`no ${kind} toast "${text}"; seen: ${[...seen].join(', ')}`);
    await sleep(100);
  }
}

// The work-order cards as shown, in order: their header, body and tag texts and the checkbox;
// null while the list is not shown yet or loading. Read in one go in the page, since the list is re-rendered
// whenever it reloads.
const READ_CARDS = `
  // The work-order view is a chunk of its own: until it is shown there is no list to read, and
  // no card is not yet an empty list.
  if (!document.querySelector('.order-list')) return null;
  const notes = [...document.querySelectorAll('.list-note')].map((n) => n.innerText.trim());
  if (notes.includes('正在加载工单数据...')) return null;
  return [...document.querySelectorAll('.order-card')].map((card) => {
    const header = [...card.querySelectorAll('.order-header span')].map((e) => e.innerText.trim());
    return {
      gdid: header[0].replace(/^工单ID: /, ''),
      n2n: header[1].replace(/^影院编码: /, ''),
      lines: [...card.querySelectorAll('.order-line')].map((e) => e.innerText.trim()),
      tags: [...card.querySelectorAll('.el-tag')].map((e) => e.innerText.trim()),
      checked: card.querySelector('.el-checkbox').classList.contains('is-checked'),
    };
  });`;

export function cards(session) {
  return session.execute(READ_CARDS);
}

// Waits until the list is shown, has stopped loading and shows what `accept` wants; answers the
// cards.
export async function waitForCards(session, accept, what = 'the list') {
  return until(() => cards(session), (c) => c !== null && accept(c), { what });
}

// The checkbox of the card of work order `gdid`.
export function cardCheckbox(gdid) {
  return {
    xpath:
      `//div[${hasClass('order-card')}][.//div[${hasClass('order-header')}]/span[1]` +
      `[normalize-space(.)=${quote(`工单ID: ${gdid}`)}]]//label[${hasClass('el-checkbox')}]`,
  };
}
