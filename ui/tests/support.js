// Form rules report failures on the console unless this global is set.
globalThis.ASYNC_VALIDATOR_NO_WARNING = true

import { flushPromises } from '@vue/test-utils'

// Scripts the mocked command wrapper: each command answers from `handlers` (a value, or a
// function of the arguments); a missing command rejects the way the bridge does.
export function script(invoke, handlers) {
  invoke.mockImplementation(async (cmd, args) => {
    if (!(cmd in handlers)) throw `Command ${cmd} not found`
    const handler = handlers[cmd]
    return typeof handler === 'function' ? handler(args) : handler
  })
}

// The native side rejects with the error text itself.
export function fail(text) {
  return () => Promise.reject(text)
}

export function deferred() {
  let resolve, reject
  const promise = new Promise((res, rej) => {
    resolve = res
    reject = rej
  })
  return { promise, resolve, reject }
}

export function calls(invoke, cmd) {
  return invoke.mock.calls.filter(([name]) => name === cmd).map(([, args]) => args)
}

export function button(wrapper, text) {
  const found = wrapper.findAll('button').find((b) => b.text() === text)
  if (!found) throw new Error(`no button ${text}`)
  return found
}

export async function click(wrapper, text) {
  await button(wrapper, text).trigger('click')
  await flushPromises()
}

export function formItem(wrapper, label) {
  const found = wrapper
    .findAll('.el-form-item')
    .find((item) => item.find('.el-form-item__label').exists() && item.find('.el-form-item__label').text() === label)
  if (!found) throw new Error(`no form item ${label}`)
  return found
}

export function field(wrapper, label) {
  return formItem(wrapper, label).find('input, textarea')
}

// Toast messages currently in the document, oldest first.
export function toasts() {
  return [...document.querySelectorAll('.el-message')].map((el) => ({
    type: /el-message--(\w+)/.exec(el.className)?.[1],
    text: el.querySelector('.el-message__content').textContent,
    closable: el.querySelector('.el-message__closeBtn') !== null,
  }))
}

// Opens an Element Plus select of the view and picks the option with that label.
export async function choose(wrapper, selectClass, label) {
  await wrapper.find(`.${selectClass} .el-select__wrapper`).trigger('click')
  await flushPromises()
  const option = [...document.querySelectorAll('.el-select-dropdown__item')].find(
    (item) => item.textContent.trim() === label,
  )
  if (!option) throw new Error(`no option ${label}`)
  option.click()
  await flushPromises()
}

// The clear icon of a clearable select only appears while the pointer is over it.
export async function clearSelect(wrapper, selectClass) {
  await wrapper.find(`.${selectClass}`).trigger('mouseenter')
  await flushPromises()
  await wrapper.find(`.${selectClass} .el-select__clear`).trigger('click')
  await flushPromises()
}

// The native side's events as the mocked command wrapper's `listen` gets them: `listen` keeps the
// handlers, `emit` calls those of an event in order, `count` says how many listen to it.
export function eventBus() {
  const handlers = new Map()
  return {
    listen(name, handler) {
      const entry = { handler }
      if (!handlers.has(name)) handlers.set(name, new Set())
      handlers.get(name).add(entry)
      return () => handlers.get(name).delete(entry)
    },
    async emit(name, payload) {
      for (const entry of [...(handlers.get(name) ?? [])]) entry.handler(payload)
      await flushPromises()
    },
    count(name) {
      return handlers.get(name)?.size ?? 0
    },
  }
}

// The desktop's light or dark style as the page's matchMedia reports it: `matchMedia` answers
// one MediaQueryList-like object for prefers-color-scheme, and `prefer(dark)` switches it the way
// the desktop does, with a change event.
export function desktopStyle(dark) {
  const query = new EventTarget()
  query.media = '(prefers-color-scheme: dark)'
  query.matches = dark
  return {
    matchMedia(text) {
      if (text !== query.media) throw new Error(`unexpected media query ${text}`)
      return query
    },
    prefer(nowDark) {
      query.matches = nowDark
      query.dispatchEvent(new Event('change'))
    },
  }
}
