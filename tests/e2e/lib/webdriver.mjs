// A small W3C WebDriver client over fetch, enough for the whole-window tests.

export class WebDriverError extends Error {
  constructor(status, value) {
    super(`${value?.error ?? 'error'} (HTTP ${status}): ${value?.message ?? JSON.stringify(value)}`);
    this.status = status;
    this.value = value;
  }
}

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
