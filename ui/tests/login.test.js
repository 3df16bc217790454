import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { createMemoryHistory } from 'vue-router'
import { ElMessage } from 'element-plus/es/components/message/index.mjs'
import { invoke } from '../src/api.js'
import { createAppRouter } from '../src/router.js'
import LoginView from '../src/views/LoginView.vue'
import { calls, click, fail, field, script, toasts } from './support.js'

vi.mock('../src/api.js', () => ({ invoke: vi.fn() }))

async function mountLogin() {
  const router = createAppRouter(createMemoryHistory())
  await router.push('/login')
  const wrapper = mount(LoginView, { global: { plugins: [router] }, attachTo: document.body })
  return { wrapper, router }
}

function errors(wrapper) {
  return wrapper.findAll('.el-form-item__error').map((e) => e.text())
}

async function fill(wrapper, username, password) {
  await field(wrapper, '用户名').setValue(username)
  await field(wrapper, '密码').setValue(password)
}

describe('login view', () => {
  let wrapper
  beforeEach(() => {
    invoke.mockReset()
  })
  afterEach(() => {
    wrapper?.unmount()
    ElMessage.closeAll()
    document.body.innerHTML = ''
  })

  it('shows the required message when a field loses focus empty, without a call', async () => {
    ;({ wrapper } = await mountLogin())
    await field(wrapper, '用户名').trigger('focus')
    await field(wrapper, '用户名').trigger('blur')
    await flushPromises()
    // The form item shows a failed rule's message after a short debounce.
    await vi.waitFor(() => expect(errors(wrapper)).toEqual(['请输入用户名']))
    await field(wrapper, '密码').trigger('focus')
    await field(wrapper, '密码').trigger('blur')
    await flushPromises()
    await vi.waitFor(() => expect(errors(wrapper)).toEqual(['请输入用户名', '请输入密码']))
    expect(calls(invoke, 'login')).toEqual([])
  })

  it.each([
    ['both empty', '', '', ['请输入用户名', '请输入密码']],
    ['password empty', 'alice', '', ['请输入密码']],
    ['user name empty', '', 'secret', ['请输入用户名']],
  ])('refuses to submit with %s', async (_, username, password, messages) => {
    ;({ wrapper } = await mountLogin())
    await fill(wrapper, username, password)
    await click(wrapper, '登录')
    await vi.waitFor(() => expect(errors(wrapper)).toEqual(messages))
    expect(toasts()).toEqual([{ type: 'error', text: '请输入用户名和密码', closable: false }])
    expect(calls(invoke, 'login')).toEqual([])
  })

  it.each([
    ['accepted', { login: { success: true, message: '登录成功' } }, 'success', '登录成功', '/workorder'],
    ['refused', { login: { success: false, message: '用户名或密码错误' } }, 'error', '用户名或密码错误', '/login'],
    ['failed', { login: fail('登录请求失败: timeout') }, 'error', '登录失败: 登录请求失败: timeout', '/login'],
  ])('%s login shows its toast and routes accordingly', async (_, handlers, type, text, path) => {
    let router
    ;({ wrapper, router } = await mountLogin())
    script(invoke, handlers)
    await fill(wrapper, 'alice', 'secret')
    await click(wrapper, '登录')
    await flushPromises()
    expect(calls(invoke, 'login')).toEqual([{ username: 'alice', password: 'secret' }])
    expect(toasts()).toEqual([{ type, text, closable: false }])
    // The work-order view loads on its first visit.
    await vi.waitFor(() => expect(router.currentRoute.value.path).toBe(path))
    if (path === '/login') {
      expect(field(wrapper, '用户名').element.value).toBe('alice')
      expect(field(wrapper, '密码').element.value).toBe('secret')
    }
  })

  it('submits on Enter from either field, sends a user name of spaces as typed, and stays enabled', async () => {
    ;({ wrapper } = await mountLogin())
    script(invoke, { login: { success: false, message: '拒绝' } })
    await fill(wrapper, '   ', ' p ')
    await field(wrapper, '密码').trigger('keyup', { key: 'Enter' })
    await flushPromises()
    await field(wrapper, '用户名').trigger('keyup', { key: 'Enter' })
    await flushPromises()
    expect(calls(invoke, 'login')).toEqual([
      { username: '   ', password: ' p ' },
      { username: '   ', password: ' p ' },
    ])
    expect(toasts().map((t) => t.text)).toEqual(['拒绝', '拒绝'])
    expect(wrapper.find('button').attributes('disabled')).toBeUndefined()
  })

  it('sends a call per click while earlier ones are still running', async () => {
    ;({ wrapper } = await mountLogin())
    const pending = []
    invoke.mockImplementation((cmd) => (cmd === 'login' ? new Promise((resolve) => pending.push(resolve)) : Promise.reject('')))
    await fill(wrapper, 'alice', 'secret')
    await click(wrapper, '登录')
    await click(wrapper, '登录')
    expect(calls(invoke, 'login')).toHaveLength(2)
    pending.forEach((resolve, i) => resolve({ success: false, message: `拒绝${i}` }))
    await flushPromises()
    expect(toasts().map((t) => t.text)).toEqual(['拒绝0', '拒绝1'])
  })

  it.each([
    ['not configured', { configured: false }, true],
    ['configured', { configured: true }, false],
    ['unknown', fail('Command get_settings not found'), false],
  ])('%s: the notice that sends a first-time user to the settings', async (_, answer, shown) => {
    script(invoke, { get_settings: answer })
    let router
    ;({ wrapper, router } = await mountLogin())
    await flushPromises()
    expect(wrapper.text().includes('尚未配置服务器，请先打开设置')).toBe(shown)
    if (shown) {
      await wrapper.find('a.setup-link').trigger('click')
      await vi.waitFor(() => expect(router.currentRoute.value.path).toBe('/settings'))
    }
  })

  it('a login refused for want of settings shows that text alone; 设置 opens the settings', async () => {
    let router
    ;({ wrapper, router } = await mountLogin())
    script(invoke, { get_settings: { configured: false }, login: fail('尚未配置服务器，请先打开设置') })
    await fill(wrapper, 'alice', 'secret')
    await click(wrapper, '登录')
    expect(toasts().map((t) => t.text)).toEqual(['尚未配置服务器，请先打开设置'])
    await click(wrapper, '设置')
    await vi.waitFor(() => expect(router.currentRoute.value.path).toBe('/settings'))
  })
})
