import { afterEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { createMemoryHistory } from 'vue-router'
import App from '../src/App.vue'
import { invoke, listen } from '../src/api.js'
import { createAppRouter } from '../src/router.js'
import { desktopStyle, eventBus } from './support.js'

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
  it('mounts on #app in the desktop\'s style, follows it, and lands on the login view from the root path', async () => {
    window.__QELTO__ = { invoke: vi.fn(), listen: () => () => {} }
    const desktop = desktopStyle(true)
    window.matchMedia = desktop.matchMedia
    window.history.replaceState(null, '', '/')
    document.body.innerHTML = '<div id="app"></div>'
    await import('../src/main.js')
    expect(document.documentElement.classList.contains('dark')).toBe(true)
    await vi.waitFor(() => expect(window.location.pathname).toBe('/login'))
    await flushPromises()
    expect(document.querySelector('#app .login-title').textContent).toBe('登录')
    // Only the settings are read (to tell a first start); nothing goes to the service.
    expect(window.__QELTO__.invoke.mock.calls.map(([cmd]) => cmd)).toEqual(['get_settings'])
    desktop.prefer(false)
    expect(document.documentElement.classList.contains('dark')).toBe(false)
    delete window.matchMedia
  })
})

describe('leaving while a batch runs', () => {
  let bus
  async function mountApp(confirm) {
    bus = eventBus()
    window.__QELTO__ = {
      invoke: vi.fn(async (cmd, args) => (cmd === 'confirm_exit' ? confirm(args) : new Promise(() => {}))),
      listen: bus.listen,
    }
    const router = createAppRouter(createMemoryHistory())
    await router.push('/login')
    const wrapper = mount(App, { global: { plugins: [router] }, attachTo: document.body })
    await flushPromises()
    return wrapper
  }
  const dialog = () => document.querySelector('.exit-dialog')
  // The dialog's code loads when it is first asked for.
  const asked = () => vi.waitFor(() => expect(dialog()).not.toBe(null))
  const dialogButton = (text) =>
    [...document.querySelectorAll('.exit-dialog button')].find((b) => b.textContent.trim() === text)

  afterEach(() => {
    delete window.__QELTO__
    document.body.innerHTML = ''
  })

  it('asks with the progress; 取消 stays, 退出 confirms the action it was asked about', async () => {
    const confirm = vi.fn(() => new Promise(() => {}))
    const wrapper = await mountApp(confirm)
    expect(dialog()).toBe(null)
    await bus.emit('exit-requested', { action: 'exit', done: 3, total: 20 })
    await asked()
    expect(dialog().querySelector('.exit-question').textContent.trim()).toBe(
      '批量操作进行中（已处理 3/20 个），退出将取消剩余的工单。确定退出吗？',
    )
    dialogButton('取消').click()
    await flushPromises()
    await vi.waitFor(() => expect(dialog()).toBe(null))
    expect(confirm).not.toHaveBeenCalled()

    await bus.emit('exit-requested', { action: 'restart', done: 4, total: 20 })
    await asked()
    dialogButton('退出').click()
    await flushPromises()
    expect(confirm.mock.calls).toEqual([[{ action: 'restart' }]])
    expect(dialogButton('退出').classList.contains('is-loading')).toBe(true)
    wrapper.unmount()
  })

  it('shows why a restart failed and lets the user stay', async () => {
    const wrapper = await mountApp(() => Promise.reject('重启失败: out of memory'))
    await bus.emit('exit-requested', { action: 'restart', done: 0, total: 2 })
    await asked()
    dialogButton('退出').click()
    await flushPromises()
    expect(dialog().querySelector('.exit-error').textContent).toBe('重启失败: out of memory')
    wrapper.unmount()
  })
})
