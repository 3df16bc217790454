// A small W3C WebDriver client over fetch, enough for the whole-window tests.

export class WebDriverError extends Error {
  constructor(status, value) {
    super(`${value?.error ?? 'error'} (HTTP ${status}): ${value?.message ?? JSON.stringify(value)}`);
    this.status = status;
    this.value = value;
  }
}

// The key under which W3C WebDriver names an element in its answers and in script arguments.
const ELEMENT_KEY = 'element-6066-11e4-a52e-4f735466cecf';

// Key codes for sendKeys.
export const Key = { ENTER: '\uE007', TAB: '\uE004', BACKSPACE: '\uE003', CONTROL: '\uE009' };

export async function request(base, method, path, body) {
  const res = await fetch(base + path, {
    method,
    headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  let json;
  try {
    json = text ? JSON.parse(text) : {};
  } catch {
    throw new WebDriverError(res.status, { error: 'unreadable answer', message: text });
  }
  if (!res.ok) throw new WebDriverError(res.status, json.value);
  return json.value;
}

export class Session {
  constructor(base, id, capabilities) {
    this.base = base;
    this.id = id;
    this.capabilities = capabilities;
  }

  static async create(base, alwaysMatch) {
    const value = await request(base, 'POST', '/session', { capabilities: { alwaysMatch } });
    return new Session(base, value.sessionId, value.capabilities);
  }

  cmd(method, path, body) {
    return request(this.base, method, `/session/${this.id}${path}`, body);
  }

  delete() {
    return request(this.base, 'DELETE', `/session/${this.id}`);
  }

  title() {
    return this.cmd('GET', '/title');
  }

  url() {
    return this.cmd('GET', '/url');
  }

  windowRect() {
    return this.cmd('GET', '/window/rect');
  }

  // Resizes the window; answers the new rectangle.
  setWindowRect(rect) {
    return this.cmd('POST', '/window/rect', rect);
  }

  windowHandles() {
    return this.cmd('GET', '/window/handles');
  }

  closeWindow() {
    return this.cmd('DELETE', '/window');
  }

  screenshot() {
    return this.cmd('GET', '/screenshot');
  }

  setScriptTimeout(ms) {
    return this.cmd('POST', '/timeouts', { script: ms });
  }

  // The first element that matches a CSS selector (`css`) or an XPath expression (`xpath`).
  async find(locator) {
    return new Element(this, elementId(await this.cmd('POST', '/element', toW3c(locator))));
  }

  async findAll(locator) {
    const found = await this.cmd('POST', '/elements', toW3c(locator));
    return found.map((e) => new Element(this, elementId(e)));
  }

  // Polls until `locator` matches an element (shown, when `displayed` is set) and returns it.
  async waitForElement(locator, { timeoutMs = 15000, displayed = false } = {}) {
    const end = Date.now() + timeoutMs;
    for (;;) {
      for (const e of await this.findAll(locator)) {
        if (!displayed || (await e.displayed())) return e;
      }
      if (Date.now() > end) throw new Error(`timed out waiting for element ${JSON.stringify(locator)}`);
      await new Promise((r) => setTimeout(r, 100));
    }
  }

  // Moves the mouse pointer over the middle of `element`.
  async hover(element) {
    await this.cmd('POST', '/actions', {
      actions: [
        {
          type: 'pointer',
          id: 'mouse',
          parameters: { pointerType: 'mouse' },
          actions: [{ type: 'pointerMove', duration: 0, origin: element.toJSON(), x: 0, y: 0 }],
        },
      ],
    });
  }

  // Turns the mouse wheel over the middle of `element` (which must be in view): a positive
  // `deltaY` scrolls down.
  async wheel(element, deltaY) {
    await this.cmd('POST', '/actions', {
      actions: [
        {
          type: 'wheel',
          id: 'wheel',
          actions: [{ type: 'scroll', duration: 0, origin: element.toJSON(), x: 0, y: 0, deltaX: 0, deltaY }],
        },
      ],
    });
  }

  // Runs `script` (a function body) in the page and returns its result.
  execute(script, ...args) {
    return this.cmd('POST', '/execute/sync', { script, args });
  }

  // Runs `script` with a completion callback as its last argument (arguments[arguments.length - 1]).
  executeAsync(script, ...args) {
    return this.cmd('POST', '/execute/async', { script, args });
  }

  // Settles the promise that `expression` (evaluated in the page) yields and returns
  // {ok: true, value} or {ok: false, error}, the rejection value as the page received it.
  async settle(expression) {
    return this.executeAsync(
      `const done = arguments[arguments.length - 1];
       Promise.resolve().then(() => ${expression}).then(
         (value) => done({ ok: true, value: value === undefined ? null : value }),
         (error) => done({ ok: false, error: typeof error === 'string' ? error : String(error),
                           type: typeof error }));`,
    );
  }

  // Polls `script` until it returns a truthy value, or fails after `timeoutMs`.
  async waitFor(script, timeoutMs = 15000, what = script) {
    const end = Date.now() + timeoutMs;
    for (;;) {
      const v = await this.execute(script);
      if (v) return v;
      if (Date.now() > end) throw new Error(`timed out waiting for: ${what}`);
      await new Promise((r) => setTimeout(r, 100));
    }
  }
}

function toW3c(locator) {
  if (locator.css !== undefined) return { using: 'css selector', value: locator.css };
  if (locator.xpath !== undefined) return { using: 'xpath', value: locator.xpath };
  throw new Error(`locator needs css or xpath: ${JSON.stringify(locator)}`);
}

function elementId(value) {
  const id = value?.[ELEMENT_KEY];
  if (!id) throw new Error(`not an element: ${JSON.stringify(value)}`);
  return id;
}

// One element of the page. Serialises to its W3C reference, so it can be passed to execute().
export class Element {
  constructor(session, id) {
    this.session = session;
    this.id = id;
  }

  toJSON() {
    return { [ELEMENT_KEY]: this.id };
  }

  cmd(method, path, body) {
    return this.session.cmd(method, `/element/${this.id}${path}`, body);
  }

  async find(locator) {
    return new Element(this.session, elementId(await this.cmd('POST', '/element', toW3c(locator))));
  }

  async findAll(locator) {
    const found = await this.cmd('POST', '/elements', toW3c(locator));
    return found.map((e) => new Element(this.session, elementId(e)));
  }

  click() {
    return this.cmd('POST', '/click', {});
  }

  clear() {
    return this.cmd('POST', '/clear', {});
  }

  sendKeys(text) {
    return this.cmd('POST', '/value', { text });
  }

  text() {
    return this.cmd('GET', '/text');
  }

  property(name) {
    return this.cmd('GET', `/property/${encodeURIComponent(name)}`);
  }

  rect() {
    return this.cmd('GET', '/rect');
  }

  enabled() {
    return this.cmd('GET', '/enabled');
  }

  displayed() {
    return this.cmd('GET', '/displayed');
  }
}
