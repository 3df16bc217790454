import { afterEach, expect, it, vi } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import { renderPage } from '../src/entry-server.js'
import { desktopStyle } from './support.js'

afterEach(() => {
  vi.restoreAllMocks()
})

// The build renders the start path into index.html; the window's script, starting there, must
// take that markup over as it is (Vue reports every difference it meets, and replaces the nodes
// that differ) and then run the view as if it had rendered it itself.
it('the page rendered for the start path is taken over without a mismatch and is live', async () => {
  const invoke = vi.fn().mockResolvedValue({ configured: false })
  window.__QELTO__ = { invoke, listen: () => () => {} }
  window.matchMedia = desktopStyle(true).matchMedia
  window.history.replaceState(null, '', '/')
  document.body.innerHTML = `<div id="app">${await renderPage('/')}</div>`
  const card = document.querySelector('.login-card')
  const inputs = [...document.querySelectorAll('#app input')]
  expect(inputs.map((i) => i.placeholder)).toEqual(['请输入用户名', '请输入密码'])

  const warn = vi.spyOn(console, 'warn')
  const error = vi.spyOn(console, 'error')
  await import('../src/main.js')
  await vi.waitFor(() => expect(document.querySelector('.setup-notice')).not.toBe(null))
  await flushPromises()

  expect([...warn.mock.calls, ...error.mock.calls]).toEqual([])
  expect(window.location.pathname).toBe('/login')
  expect(document.querySelector('.login-card')).toBe(card)
  expect([...document.querySelectorAll('#app input')]).toEqual(inputs)
  expect(document.documentElement.classList.contains('dark')).toBe(true)
  expect(invoke.mock.calls).toEqual([['get_settings', {}, undefined]])
})
