import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { createMemoryHistory } from 'vue-router'
import { invoke } from '../src/api.js'
import { createAppRouter } from '../src/router.js'
import SettingsView from '../src/views/SettingsView.vue'
import { button, calls, click, deferred, fail, field, formItem, script } from './support.js'

vi.mock('../src/api.js', () => ({ invoke: vi.fn() }))

const key = (k, label, group, kind, source, extra) => ({
  key: k,
  label,
  group,
  kind,
  source,
  env: `QELTO_TOOLS_${k.toUpperCase()}`,
  pending: false,
  ...extra,
})

// What get_settings answers: a secret only as "set" or not.
function answer({ pending = false, dbPasswordSet = true } = {}) {
  return {
    file: '/home/u/.config/qelto_tools/settings.toml',
    configured: true,
    restart_pending: pending,
    keys: [
      key('service_host', '服务地址', 'service', 'host', 'file', { value: 'svc.example' }),
      key('db_host', '数据库地址', 'database', 'host_or_path', 'environment', { value: 'env-db' }),
      key('db_port', '端口', 'database', 'port', 'default', { value: 5432 }),
      key('db_user', '用户', 'database', 'text', 'default', { value: 'qeltotools' }),
      key('db_password', '密码', 'database', 'secret', dbPasswordSet ? 'keyring' : 'default', { set: dbPasswordSet }),
      key('db_name', '数据库名', 'database', 'text', 'default', { value: 'qeltotools' }),
      key('db_sslmode', 'SSL 模式', 'database', 'choice', 'default', {
        value: 'prefer',
        choices: ['disable', 'prefer', 'require', 'verify-full'],
      }),
      key('ai_host', 'AI 地址', 'ai', 'host', 'default', { value: '' }),
      key('ai_api_key', 'API 密钥', 'ai', 'secret', 'default', { set: false }),
      key('ai_model', '模型', 'ai', 'text', 'file', { value: 'm1', pending }),
      key('ca_file', 'CA 证书文件', 'advanced', 'text', 'default', { value: '' }),
      key('connect_to', '连接映射', 'advanced', 'list', 'file', { value: ['a:1:b:2', 'c:3:d:4'] }),
      key('http_connect_timeout', 'HTTP 连接超时（秒）', 'advanced', 'seconds', 'default', { value: 30 }),
    ],
  }
}

async function mountSettings() {
  const router = createAppRouter(createMemoryHistory())
  await router.push('/settings')
  const wrapper = mount(SettingsView, { global: { plugins: [router] }, attachTo: document.body })
  await flushPromises()
  return { wrapper, router }
}

const labels = (section) => section.findAll('.el-form-item__label').map((l) => l.text())
const source = (wrapper, label) => formItem(wrapper, label).find('.field-source').text()

describe('settings view', () => {
  let wrapper
  beforeEach(() => {
    invoke.mockReset()
  })
  afterEach(() => {
    wrapper?.unmount()
    document.body.innerHTML = ''
  })

  it('shows the groups with their fields, where each value comes from, and secrets only as set or not', async () => {
    script(invoke, { get_settings: answer() })
    ;({ wrapper } = await mountSettings())
    expect(wrapper.find('.settings-title').text()).toBe('设置')
    const sections = wrapper.findAll('section.settings-group')
    expect(sections.map((s) => s.find('h3').text())).toEqual(['工单服务', '数据库', 'AI'])
    expect(labels(sections[0])).toEqual(['服务地址'])
    expect(labels(sections[1])).toEqual(['数据库地址', '端口', '用户', '密码', '数据库名', 'SSL 模式'])
    expect(labels(sections[2])).toEqual(['AI 地址', 'API 密钥', '模型'])
    expect(sections.map((s) => s.find('.check-row button').text())).toEqual(['测试服务连接', '测试数据库连接', '测试 AI 接口'])

    const advanced = wrapper.find('.settings-advanced .el-collapse-item')
    expect(advanced.find('.el-collapse-item__header').text()).toBe('高级')
    expect(advanced.classes()).not.toContain('is-active')
    expect(labels(advanced)).toEqual(['CA 证书文件', '连接映射', 'HTTP 连接超时（秒）'])
    expect(field(wrapper, '连接映射').element.value).toBe('a:1:b:2\nc:3:d:4')

    expect(field(wrapper, '服务地址').element.value).toBe('svc.example')
    expect(source(wrapper, '服务地址')).toBe('来源：设置文件')
    expect(source(wrapper, '端口')).toBe('来源：默认值')
    expect(source(wrapper, '密码')).toBe('来源：系统密钥环')
    expect(field(wrapper, '数据库地址').element.value).toBe('env-db')
    expect(field(wrapper, '数据库地址').element.disabled).toBe(true)
    expect(source(wrapper, '数据库地址')).toBe('由环境变量 QELTO_TOOLS_DB_HOST 设置')

    for (const [label, placeholder] of [['密码', '已设置（留空则不变）'], ['API 密钥', '未设置']]) {
      const input = field(wrapper, label).element
      expect(input.type).toBe('password')
      expect(input.value).toBe('')
      expect(input.placeholder).toBe(placeholder)
    }
    expect(formItem(wrapper, '密码').text()).toContain('清除')
    expect(formItem(wrapper, 'API 密钥').text()).not.toContain('清除')
  })

  it('saves the form: typed secrets replace, empty ones keep, 清除 removes; environment keys stay out', async () => {
    let saved = false
    script(invoke, {
      get_settings: () => (saved ? answer({ pending: true }) : answer()),
      save_settings: () => {
        saved = true
        return { secrets_in_file: false }
      },
    })
    ;({ wrapper } = await mountSettings())
    await field(wrapper, '服务地址').setValue('svc2.example')
    await field(wrapper, '端口').setValue('6543')
    await click(wrapper, '清除')
    expect(field(wrapper, '密码').element.placeholder).toBe('未设置')
    expect(formItem(wrapper, '密码').text()).not.toContain('清除')
    await field(wrapper, 'API 密钥').setValue('typed-key')
    await field(wrapper, '连接映射').setValue('x:1:y:2\n\nz:3:w:4')
    await click(wrapper, '保存')

    expect(calls(invoke, 'save_settings')).toEqual([
      {
        values: {
          service_host: 'svc2.example',
          db_port: '6543',
          db_user: 'qeltotools',
          db_name: 'qeltotools',
          db_sslmode: 'prefer',
          ai_host: '',
          ai_api_key: 'typed-key',
          ai_model: 'm1',
          ca_file: '',
          connect_to: ['x:1:y:2', '', 'z:3:w:4'],
          http_connect_timeout: '30',
        },
        clear: ['db_password'],
      },
    ])
    // Loaded anew: typed secrets are gone from the page.
    expect(field(wrapper, 'API 密钥').element.value).toBe('')
    expect(field(wrapper, '密码').element.placeholder).toBe('已设置（留空则不变）')
    expect(wrapper.find('.save-alert').text()).toContain('设置已保存，重启后生效')
    expect(wrapper.text()).not.toContain('仅本人可读')
    expect(formItem(wrapper, '模型').text()).toContain('重启后生效')
    await click(wrapper, '立即重启')
    expect(calls(invoke, 'restart_app')).toHaveLength(1)
  })

  it('shows why a save failed; a save without a keyring says where the secrets went', async () => {
    script(invoke, { get_settings: answer(), save_settings: fail('设置有误: 端口必须是 1 到 65535 之间的整数') })
    ;({ wrapper } = await mountSettings())
    await click(wrapper, '保存')
    expect(wrapper.find('.save-alert').text()).toBe('设置有误: 端口必须是 1 到 65535 之间的整数')
    expect(wrapper.text()).not.toContain('设置已保存')

    script(invoke, { get_settings: answer({ pending: true }), save_settings: { secrets_in_file: true } })
    await click(wrapper, '保存')
    expect(wrapper.text()).toContain('设置已保存，重启后生效')
    expect(wrapper.text()).toContain('密码和密钥已保存在仅本人可读的设置文件中')

    script(invoke, { get_settings: answer({ pending: true }), restart_app: fail('重启失败: out of memory') })
    await click(wrapper, '立即重启')
    expect(wrapper.text()).toContain('重启失败: out of memory')
    expect(button(wrapper, '立即重启').attributes('disabled')).toBeUndefined()

    // While a batch runs the window asks first (App); this button is ready again meanwhile.
    script(invoke, { get_settings: answer({ pending: true }), restart_app: 'asked' })
    await click(wrapper, '立即重启')
    expect(button(wrapper, '立即重启').classes()).not.toContain('is-loading')
  })

  it('each check tries the form and shows its outcome beside its button', async () => {
    const service = deferred()
    script(invoke, {
      get_settings: answer(),
      check_service_connection: () => service.promise,
      check_database_connection: fail('数据库连接失败: connection refused'),
      check_ai_endpoint: 'AI 接口可用，收到了格式正确的回答',
    })
    ;({ wrapper } = await mountSettings())
    await field(wrapper, '密码').setValue('typed')
    await click(wrapper, '测试服务连接')
    expect(wrapper.find('section[data-group="service"] .check-result').exists()).toBe(false)
    service.resolve('服务可以访问: HTTP 404 Not Found')
    await click(wrapper, '测试数据库连接')
    await click(wrapper, '测试 AI 接口')

    const result = (group) => wrapper.find(`section[data-group="${group}"] .check-result`)
    expect(result('service').text()).toBe('服务可以访问: HTTP 404 Not Found')
    expect(result('service').classes()).toContain('is-ok')
    expect(result('database').text()).toBe('数据库连接失败: connection refused')
    expect(result('database').classes()).toContain('is-failed')
    expect(result('ai').classes()).toContain('is-ok')
    const [args] = calls(invoke, 'check_database_connection')
    expect(args.values.db_password).toBe('typed')
    expect(args.values).not.toHaveProperty('db_host')
    expect(args.clear).toEqual([])
  })

  it('asks under its field for a stored secret that would go to a changed address', async () => {
    const db = '数据库地址已更改，请重新输入密码'
    const ai = 'AI 地址已更改，请重新输入 API 密钥'
    script(invoke, { get_settings: answer(), check_database_connection: fail(db), save_settings: fail(`${db}；${ai}`) })
    ;({ wrapper } = await mountSettings())
    const under = (label) => formItem(wrapper, label).find('.field-error')
    const shown = (label) => (under(label).exists() ? under(label).text() : '(nothing)')
    await field(wrapper, '端口').setValue('6543')
    await click(wrapper, '测试数据库连接')
    expect(shown('密码')).toBe(db)
    expect(formItem(wrapper, '密码').classes()).toContain('is-error')
    expect(shown('API 密钥')).toBe('(nothing)')

    await field(wrapper, '密码').setValue('typed')
    expect(shown('密码')).toBe('(nothing)')
    expect(formItem(wrapper, '密码').classes()).not.toContain('is-error')
    await field(wrapper, '密码').setValue('')
    await click(wrapper, '保存')
    expect(wrapper.find('.save-alert').text()).toBe(`${db}；${ai}`)
    expect(shown('密码')).toBe(db)
    expect(shown('API 密钥')).toBe(ai)
  })

  it('an SSL mode is picked from the modes offered', async () => {
    script(invoke, { get_settings: answer(), save_settings: { secrets_in_file: false } })
    ;({ wrapper } = await mountSettings())
    const select = formItem(wrapper, 'SSL 模式').findComponent({ name: 'ElSelect' })
    expect(select.exists()).toBe(true)
    expect(select.props('modelValue')).toBe('prefer')
    select.vm.$emit('update:modelValue', 'verify-full')
    await click(wrapper, '保存')
    expect(calls(invoke, 'save_settings')[0].values.db_sslmode).toBe('verify-full')
  })

  it('返回 goes back to the login view; a failed load says so', async () => {
    script(invoke, { get_settings: fail('boom') })
    let router
    ;({ wrapper, router } = await mountSettings())
    expect(wrapper.text()).toContain('读取设置失败: boom')
    await click(wrapper, '返回')
    expect(router.currentRoute.value.path).toBe('/login')
  })
})
