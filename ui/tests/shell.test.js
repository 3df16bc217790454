import { afterEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { createMemoryHistory } from 'vue-router'
import App from '../src/App.vue'
import { invoke, listen } from '../src/api.js'
import { createAppRouter } from '../src/router.js'

describe('command wrapper', () => {
  afterEach(() => {
    delete window.__QELTO__
  })

  it('forwards to the injected bridge with an empty object by default and passes the answer through', async () => {
    const answer = { success: true, message: 'ok' }
    window.__QELTO__ = { invoke: vi.fn().mockResolvedValue(answer) }
    await expect(invoke('get_cookie')).resolves.toBe(answer)
    await invoke('login', { username: 'u', password: 'p' }, { x: 1 })
    expect(window.__QELTO__.invoke.mock.calls).toEqual([
      ['get_cookie', {}, undefined],
      ['login', { username: 'u', password: 'p' }, { x: 1 }],
    ])
  })

  it('rejects with the bridge error text unchanged', async () => {
    window.__QELTO__ = { invoke: vi.fn().mockRejectedValue('用户未登录') }
    await expect(invoke('get_workorders', { range: 'today' })).rejects.toBe('用户未登录')
  })

  it('listens through the injected bridge and hands back its stop function', () => {
    const stop = vi.fn()
    window.__QELTO__ = { listen: vi.fn().mockReturnValue(stop) }
    const handler = () => {}
    expect(listen('batch-item', handler)).toBe(stop)
    expect(window.__QELTO__.listen.mock.calls).toEqual([['batch-item', handler]])
  })
})

describe('routes', () => {
  async function mountAt(path) {
    window.__QELTO__ = { invoke: () => new Promise(() => {}), listen: () => () => {} }
    const router = createAppRouter(createMemoryHistory())
    await router.push(path)
    const wrapper = mount(App, { global: { plugins: [router] } })
    await flushPromises()
    return { wrapper, router }
  }

  it.each([
    ['/', '/login', 'Login', '登录'],
    ['/login', '/login', 'Login', '登录'],
    ['/workorder', '/workorder', 'WorkOrder', '工单操作'],
    ['/settings', '/settings', 'Settings', '设置'],
  ])('%s shows %s', async (path, shown, name, text) => {
    const { wrapper, router } = await mountAt(path)
    expect(router.currentRoute.value.path).toBe(shown)
    expect(router.currentRoute.value.name).toBe(name)
    expect(wrapper.text()).toContain(text)
  })

  it('renders nothing for a path that matches no route', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const { wrapper } = await mountAt('/nowhere')
    warn.mockRestore()
    expect(wrapper.text()).toBe('')
    expect(wrapper.find('*').exists()).toBe(false)
  })
})

describe('start-up', () => {
  it('mounts on #app and lands on the login view from the root path', async () => {
    window.__QELTO__ = { invoke: vi.fn() }
    window.history.replaceState(null, '', '/')
    document.body.innerHTML = '<div id="app"></div>'
    await import('../src/main.js')
    await vi.waitFor(() => expect(window.location.pathname).toBe('/login'))
    await flushPromises()
    expect(document.querySelector('#app .login-title').textContent).toBe('登录')
    // Only the settings are read (to tell a first start); nothing goes to the service.
    expect(window.__QELTO__.invoke.mock.calls.map(([cmd]) => cmd)).toEqual(['get_settings'])
  })
})
