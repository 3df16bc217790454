import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { createMemoryHistory } from 'vue-router'
import { invoke, listen } from '../src/api.js'
import { createAppRouter } from '../src/router.js'
import { SEARCH_DELAY_MS } from '../src/workorder.js'
import WorkOrderView from '../src/views/WorkOrderView.vue'
import {
  button,
  calls,
  choose,
  clearSelect,
  click,
  deferred,
  eventBus,
  fail,
  field,
  formItem,
  script,
  toasts,
} from './support.js'

vi.mock('../src/api.js', () => ({ invoke: vi.fn(), listen: vi.fn() }))

// jsdom has no canvas to draw on: the chart's Chart.js is a stand-in that keeps what it is given.
const charts = vi.hoisted(() => [])
vi.mock('../src/chart.js', () => ({
  Chart: class {
    constructor(canvas, { data, options }) {
      Object.assign(this, { canvas, data, options, updates: 0, destroyed: false })
      charts.push(this)
    }
    update() {
      this.updates += 1
    }
    destroy() {
      this.destroyed = true
    }
  },
}))

let bus

function order(gdid, fields = {}) {
  return {
    gdid,
    n2n: `C-${gdid}`,
    messageq: `问题 ${gdid}`,
    messagea: `结果 ${gdid}`,
    iscreate: 0,
    isfeedback: 0,
    isclose: 0,
    ...fields,
  }
}

const TODAY = [
  order('GD3', { isfeedback: 1, isclose: 1 }),
  order('GD2', { isfeedback: 1, messagea: null }),
  order('GD1', { messagea: '' }),
]
const MONTH = [order('M2'), order('M1', { isclose: 1 })]

function listing(orders) {
  return { orders, total: orders.length }
}

let wrapper

async function mountView(handlers = {}) {
  script(invoke, {
    get_dashboard_username: '张三',
    get_unfinished_workorders: [],
    get_workorders: ({ range }) => listing(range === 'month' ? MONTH : TODAY),
    ...handlers,
  })
  wrapper = mount(WorkOrderView, { attachTo: document.body })
  await flushPromises()
  invoke.mockClear()
  return wrapper
}

function logLines() {
  const text = field(wrapper, '日志').element.value
  if (text === '') return []
  expect(text.endsWith('\n')).toBe(true)
  return text.slice(0, -1).split('\n')
}

function cardHeader(c) {
  return c.findAll('.order-header span').map((s) => s.text())
}

function cardIds() {
  return wrapper.findAll('.order-card').map((c) => cardHeader(c)[0].replace('工单ID: ', ''))
}

function card(gdid) {
  return wrapper.findAll('.order-card').find((c) => cardHeader(c)[0] === `工单ID: ${gdid}`)
}

async function toggleCard(gdid) {
  await card(gdid).find('.el-checkbox input').trigger('click')
  await flushPromises()
}

function count() {
  return wrapper.find('.count').text()
}

async function fillForm(values) {
  for (const [label, value] of Object.entries(values)) await field(wrapper, label).setValue(value)
}

function formValues() {
  const labels = ['影院编码', '问题描述', '处理结果', '号码', '工号', '工单ID']
  const values = Object.fromEntries(labels.map((l) => [l, field(wrapper, l).element.value]))
  values.联系方式 = formItem(wrapper, '联系方式').find('input:checked').element.value
  return values
}

beforeEach(() => {
  invoke.mockReset()
  bus = eventBus()
  listen.mockReset()
  listen.mockImplementation(bus.listen)
})

afterEach(() => {
  wrapper?.unmount()
  wrapper = undefined
  document.body.innerHTML = ''
})

describe('entering the view', () => {
  it.each([
    ['a plain name', '张三'],
    ['markup, shown as text', '<b>李四</b><img src="x">'],
  ])('greets by %s and lists today', async (_, name) => {
    script(invoke, {
      get_dashboard_username: name,
      get_unfinished_workorders: [],
      get_workorders: listing(TODAY),
    })
    wrapper = mount(WorkOrderView, { attachTo: document.body })
    await flushPromises()
    expect(invoke.mock.calls).toEqual([
      ['get_dashboard_username'],
      ['get_unfinished_workorders'],
      ['get_workorders', { range: 'today' }],
    ])
    const header = wrapper.find('.card-header')
    expect(header.find('.welcome').text()).toBe(`欢迎, ${name}`)
    expect(header.find('b, img').exists()).toBe(false)
    expect(logLines()).toEqual([])
    expect(cardIds()).toEqual(['GD3', 'GD2', 'GD1'])
    expect(count()).toBe('工单总数: 3')
  })

  it('without a native session logs both failures, greets nobody and shows an empty list', async () => {
    await mountView({
      get_dashboard_username: fail('未找到登录Cookie'),
      get_workorders: fail('用户未登录'),
    })
    expect(logLines()).toEqual(['获取用户名失败: 未找到登录Cookie', '获取工单列表失败: 用户未登录'])
    expect(wrapper.find('.welcome').exists()).toBe(false)
    expect(wrapper.find('.order-list').text()).toBe('暂无工单数据')
    expect(count()).toBe('工单总数: 0')
  })

  it('shows the loading text while a load runs and keeps the old list when a reload fails', async () => {
    await mountView()
    const pending = deferred()
    script(invoke, { get_workorders: () => pending.promise })
    await wrapper.find('.refresh').trigger('click')
    expect(wrapper.find('.order-list').text()).toBe('正在加载工单数据...')
    pending.reject('数据库连接失败: refused')
    await flushPromises()
    expect(logLines()).toEqual(['获取工单列表失败: 数据库连接失败: refused'])
    expect(cardIds()).toEqual(['GD3', 'GD2', 'GD1'])
  })
})

describe('steps an ended process left unrecorded', () => {
  const tags = (gdid) => card(gdid).findAll('.el-tag').map((t) => t.text())

  it('are logged on entering, tag their cards 状态未知 until the step goes through or is dismissed', async () => {
    await mountView({
      get_unfinished_workorders: [
        { gdid: 'GD1', step: 'feedback' },
        { gdid: 'GD1', step: 'close' },
        { gdid: 'GD3', step: 'close' },
        { gdid: 'OLD', step: 'feedback' },
      ],
      feedback_workorder: null,
      close_workorder: null,
      dismiss_unfinished_workorder: null,
    })
    expect(logLines()).toEqual([
      '上次退出时未完成: 工单 GD1 反馈 可能已发送，但未记录',
      '上次退出时未完成: 工单 GD1 关闭 可能已发送，但未记录',
      '上次退出时未完成: 工单 GD3 关闭 可能已发送，但未记录',
      '上次退出时未完成: 工单 OLD 反馈 可能已发送，但未记录',
    ])
    expect(tags('GD1')).toContain('状态未知')
    expect(tags('GD2')).not.toContain('状态未知')

    // GD1's feedback goes through: its close is still unknown. Its close too: the tag goes.
    await field(wrapper, '工单ID').setValue('GD1')
    await click(wrapper, '反馈工单')
    expect(tags('GD1')).toContain('状态未知')
    await click(wrapper, '关闭工单')
    expect(tags('GD1')).not.toContain('状态未知')

    // A batch item that went through settles its step too.
    await bus.emit('batch-item', { run: 1, index: 1, total: 1, code: 'GD3', step: 'feedback', ok: true, reason: null })
    expect(tags('GD3')).toContain('状态未知')
    await card('GD3').find('.unknown-tag .el-tag__close').trigger('click')
    await flushPromises()
    expect(calls(invoke, 'dismiss_unfinished_workorder')).toEqual([{ gdid: 'GD3' }])
    expect(tags('GD3')).not.toContain('状态未知')
  })

  it('a failed read or dismissal is logged and the rest works', async () => {
    await mountView({
      get_unfinished_workorders: fail('操作日志读取失败: denied'),
    })
    expect(logLines()).toEqual(['读取未完成的操作失败: 操作日志读取失败: denied'])
    expect(cardIds()).toEqual(['GD3', 'GD2', 'GD1'])
  })
})

describe('work-order cards', () => {
  it('show the code, cinema, texts and tags of each order', async () => {
    await mountView({
      get_workorders: listing([...TODAY, order('GD0', { iscreate: 1, messageq: '<i>q</i>' })]),
    })
    const rows = wrapper.findAll('.order-card').map((c) => ({
      header: cardHeader(c),
      lines: c.findAll('.order-line').map((p) => p.text()),
      tags: c.findAll('.el-tag').map((t) => t.text()),
    }))
    expect(rows).toEqual([
      {
        header: ['工单ID: GD3', '影院编码: C-GD3'],
        lines: ['问题描述: 问题 GD3', '处理结果: 结果 GD3'],
        tags: ['已创建', '已反馈', '已关闭'],
      },
      {
        header: ['工单ID: GD2', '影院编码: C-GD2'],
        lines: ['问题描述: 问题 GD2', '处理结果: 暂无处理结果'],
        tags: ['已创建', '已反馈', '未关闭'],
      },
      {
        header: ['工单ID: GD1', '影院编码: C-GD1'],
        lines: ['问题描述: 问题 GD1', '处理结果: 暂无处理结果'],
        tags: ['已创建', '未反馈', '未关闭'],
      },
      {
        header: ['工单ID: GD0', '影院编码: C-GD0'],
        lines: ['问题描述: <i>q</i>', '处理结果: 结果 GD0'],
        tags: ['未创建', '未反馈', '未关闭'],
      },
    ])
    const tagTypes = wrapper.findAll('.order-card')[0].findAll('.el-tag').map((t) => t.classes())
    expect(tagTypes.every((c) => c.includes('el-tag--success'))).toBe(true)
  })

  it('filter by feedback and close flags without loading, and clearing a filter shows all again', async () => {
    await mountView()
    await choose(wrapper, 'feedback-select', '已反馈')
    expect([cardIds(), count()]).toEqual([['GD3', 'GD2'], '工单总数: 2'])
    await choose(wrapper, 'close-select', '未关闭')
    expect([cardIds(), count()]).toEqual([['GD2'], '工单总数: 1'])
    await choose(wrapper, 'feedback-select', '未反馈')
    expect([cardIds(), count()]).toEqual([['GD1'], '工单总数: 1'])
    await clearSelect(wrapper, 'feedback-select')
    expect([cardIds(), count()]).toEqual([['GD2', 'GD1'], '工单总数: 2'])
    await clearSelect(wrapper, 'close-select')
    expect([cardIds(), count()]).toEqual([['GD3', 'GD2', 'GD1'], '工单总数: 3'])
    await choose(wrapper, 'close-select', '已关闭')
    await choose(wrapper, 'feedback-select', '未反馈')
    expect(wrapper.find('.order-list').text()).toBe('暂无工单数据')
    expect(invoke).not.toHaveBeenCalled()
  })
})

describe('creating a work order', () => {
  it.each([
    ['wx', '微信', { wx: 'wxid_1' }, 'wx=wxid_1'],
    ['mobile', '手机', { mobile: '13800000000' }, 'mobile=13800000000'],
  ])('with contact way %s sends the question with the staff number and records the code', async (way, _label, contactArg, contactLog) => {
    await mountView({ create_ticket_command: 'GD100', insert_workorder: null })
    await click(wrapper, '反馈工单') // leaves a line that the create replaces
    await formItem(wrapper, '联系方式').find(`input[value="${way}"]`).setValue(true)
    const contact = Object.values(contactArg)[0]
    await fillForm({ 影院编码: 'C7', 问题描述: '无法出票', 处理结果: '已重启', 号码: contact, 工号: '17' })
    await click(wrapper, '创建工单')

    expect(invoke.mock.calls).toEqual([
      ['create_ticket_command', { n2p: 'C7', massageQ: '无法出票17', ...contactArg }],
      ['insert_workorder', { code: 'GD100', n2n: 'C7', q: '无法出票', a: '已重启' }],
      ['get_workorders', { range: 'today' }],
    ])
    expect(logLines()).toEqual([
      '开始创建工单...',
      '调用 create_ticket...',
      `参数: n2p=C7, massageQ=无法出票17, ${contactLog}`,
      '工单创建请求成功，返回代码: GD100',
      '正在将工单写入数据库...',
      '工单成功写入数据库。',
    ])
    expect(formValues()).toEqual({
      影院编码: '',
      问题描述: '',
      处理结果: '',
      号码: '',
      工号: '17',
      工单ID: 'GD100',
      联系方式: way,
    })
  })

  it.each([
    [
      'creation rejected: nothing is recorded',
      { create_ticket_command: fail('未找到登录Cookie') },
      ['创建工单过程中出错: 未找到登录Cookie'],
      ['create_ticket_command'],
    ],
    [
      'recording rejected',
      { create_ticket_command: 'GD100', insert_workorder: fail('数据库连接失败: refused') },
      ['工单创建请求成功，返回代码: GD100', '正在将工单写入数据库...', '创建工单过程中出错: 数据库连接失败: refused'],
      ['create_ticket_command', 'insert_workorder'],
    ],
  ])('%s logs the error and keeps the form', async (_, handlers, tail, commands) => {
    await mountView(handlers)
    const typed = { 影院编码: 'C7', 问题描述: '无法出票', 处理结果: '已重启', 号码: '138', 工号: '02', 工单ID: 'OLD' }
    await fillForm(typed)
    await click(wrapper, '创建工单')
    expect(invoke.mock.calls.map(([cmd]) => cmd)).toEqual(commands)
    expect(logLines()).toEqual([
      '开始创建工单...',
      '调用 create_ticket...',
      '参数: n2p=C7, massageQ=无法出票02, mobile=138',
      ...tail,
    ])
    expect(formValues()).toEqual({ ...typed, 联系方式: 'mobile' })
    expect(button(wrapper, '创建工单').attributes('disabled')).toBeUndefined()
  })
})

describe('feedback and close operations', () => {
  // Each case: the button, the command and its arguments, and the log lines after the start
  // line on success (answer 'ANSWER') and on failure (rejection 'boom').
  const cases = [
    ['反馈工单', 'feedback_workorder', { gdid: 'GD9', messagea: '已处理' }, '开始反馈工单 GD9...', ['工单 GD9 反馈成功。'], '反馈工单 GD9 出错: boom'],
    ['关闭工单', 'close_workorder', { gdid: 'GD9' }, '开始关闭工单 GD9...', ['工单 GD9 关闭成功。'], '关闭工单出错: boom'],
    ['反馈今日工单', 'feedback_today_workorders', undefined, '开始反馈今日所有工单...', ['ANSWER'], '反馈今日工单出错: boom'],
    ['关闭今日工单', 'close_today_workorders', undefined, '开始关闭今日所有工单...', ['ANSWER'], '关闭今日工单出错: boom'],
    ['反馈并关闭今日工单', 'feedback_and_close_today_workorders', undefined, '开始反馈并关闭今日所有工单...', ['ANSWER'], '反馈并关闭今日工单出错: boom'],
    ['反馈选中', 'feedback_selected_workorders', { gdids: ['GD1', 'GD3'] }, '开始批量反馈 2 个工单...', ['ANSWER'], '批量反馈出错: boom'],
    ['结束选中', 'close_selected_workorders', { gdids: ['GD1', 'GD3'] }, '开始批量关闭 2 个工单...', ['ANSWER'], '批量关闭出错: boom'],
  ]

  async function prepare(handler) {
    await mountView(Object.fromEntries(cases.map(([, cmd]) => [cmd, handler])))
    await fillForm({ 处理结果: '已处理', 工单ID: 'GD9' })
    await toggleCard('GD1')
    await toggleCard('GD3')
  }

  function selected() {
    return wrapper.findAll('.order-card .el-checkbox.is-checked').length
  }

  it.each(cases)('%s succeeds: logs, reloads the list', async (text, cmd, args, start, done) => {
    await prepare('ANSWER')
    await click(wrapper, text)
    expect(invoke.mock.calls).toEqual([
      args === undefined ? [cmd] : [cmd, args],
      ['get_workorders', { range: 'today' }],
    ])
    expect(logLines()).toEqual([start, ...done])
    // Only a successful batch over the selection empties it.
    expect(selected()).toBe(cmd.endsWith('selected_workorders') ? 0 : 2)
  })

  it.each(cases)('%s fails: logs the error, no reload, selection kept', async (text, cmd, _args, start, _done, error) => {
    await prepare(fail('boom'))
    await click(wrapper, text)
    expect(invoke.mock.calls.map(([name]) => name)).toEqual([cmd])
    expect(logLines()).toEqual([start, error])
    expect(selected()).toBe(2)
    expect(button(wrapper, text).attributes('disabled')).toBeUndefined()
  })

  it.each([
    ['反馈工单', '请输入要反馈的工单ID'],
    ['关闭工单', '请输入要关闭的工单ID'],
    ['反馈选中', '请先选择要反馈的工单。'],
    ['结束选中', '请先选择要关闭的工单。'],
  ])('%s without a code or selection only logs %s', async (text, line) => {
    await mountView()
    await click(wrapper, text)
    expect(invoke).not.toHaveBeenCalled()
    expect(logLines()).toEqual([line])
  })

  it('disables the form while an operation runs, leaving the list controls usable', async () => {
    const pending = deferred()
    await mountView({ feedback_today_workorders: () => pending.promise })
    await click(wrapper, '反馈今日工单')

    const formControls = wrapper.findAll('.workorder-card')[0].findAll('input, textarea, button')
    const enabled = (els) => els.filter((e) => e.attributes('disabled') === undefined)
    const log = field(wrapper, '日志')
    expect(enabled(formControls)).toEqual([])
    const listButtons = ['全选', '反馈选中', '结束选中'].map((t) => button(wrapper, t))
    expect(enabled([...listButtons, wrapper.find('.refresh')]).length).toBe(4)
    expect(wrapper.findAll('.el-select.is-disabled').length).toBe(0)

    pending.resolve('成功反馈 0/0 个工单')
    await flushPromises()
    expect(enabled(formControls).filter((e) => e !== log).length).toBe(formControls.length - 1)
    expect(log.attributes('disabled')).toBeDefined()
  })
})

describe('selection', () => {
  it('全选 over a filtered list selects hidden orders too, and a second 全选 empties it', async () => {
    await mountView({ feedback_selected_workorders: 'ok' })
    await choose(wrapper, 'feedback-select', '未反馈')
    await click(wrapper, '全选')
    await clearSelect(wrapper, 'feedback-select')
    expect(wrapper.findAll('.order-card .el-checkbox.is-checked').length).toBe(3)
    await click(wrapper, '全选')
    expect(wrapper.findAll('.order-card .el-checkbox.is-checked').length).toBe(0)
    await click(wrapper, '反馈选中')
    expect(logLines()).toEqual(['请先选择要反馈的工单。'])
  })

  it('keeps codes across a range change, sends them in the order added, and 全选 toggles over them', async () => {
    await mountView({ close_selected_workorders: 'ok' })
    await choose(wrapper, 'range-select', '本月工单')
    expect(calls(invoke, 'get_workorders')).toEqual([{ range: 'month' }])
    await toggleCard('M1')
    await toggleCard('M2')
    await toggleCard('M1')
    await toggleCard('M1')
    await choose(wrapper, 'range-select', '今日工单')
    await toggleCard('GD1')
    await click(wrapper, '结束选中')
    expect(calls(invoke, 'close_selected_workorders')).toEqual([{ gdids: ['M2', 'M1', 'GD1'] }])
    expect(logLines()).toEqual(['开始批量关闭 3 个工单...', 'ok'])
  })

  it('全选 adds to codes no longer listed, and when all listed are selected empties everything', async () => {
    await mountView({ feedback_selected_workorders: 'ok' })
    await choose(wrapper, 'range-select', '本月工单')
    await toggleCard('M1')
    await choose(wrapper, 'range-select', '今日工单')
    await toggleCard('GD2')
    await click(wrapper, '全选')
    await click(wrapper, '反馈选中')
    expect(calls(invoke, 'feedback_selected_workorders')).toEqual([{ gdids: ['M1', 'GD2', 'GD3', 'GD1'] }])

    await choose(wrapper, 'range-select', '本月工单')
    await toggleCard('M1')
    await choose(wrapper, 'range-select', '今日工单')
    await click(wrapper, '全选')
    await click(wrapper, '全选')
    await click(wrapper, '反馈选中')
    expect(logLines().at(-1)).toBe('请先选择要反馈的工单。')
  })

  it('全选 with no orders listed empties the selection', async () => {
    await mountView({ get_workorders: ({ range }) => listing(range === 'month' ? MONTH : []) })
    await choose(wrapper, 'range-select', '本月工单')
    await toggleCard('M1')
    await choose(wrapper, 'range-select', '今日工单')
    await click(wrapper, '全选')
    await click(wrapper, '结束选中')
    expect(logLines()).toEqual(['请先选择要关闭的工单。'])
  })
})

describe('an expired session', () => {
  async function mountRouted(handlers) {
    const router = createAppRouter(createMemoryHistory())
    await router.push('/workorder')
    script(invoke, {
      get_dashboard_username: '张三',
      get_unfinished_workorders: [],
      get_workorders: listing(TODAY),
      ...handlers,
    })
    wrapper = mount(WorkOrderView, { global: { plugins: [router] }, attachTo: document.body })
    await flushPromises()
    return router
  }

  it.each([
    [
      '反馈今日工单',
      { feedback_today_workorders: fail('登录已过期，请重新登录') },
      '反馈今日工单出错: 登录已过期，请重新登录',
    ],
    [
      '结束选中',
      { close_selected_workorders: fail('登录已过期，请重新登录（已处理 1/2 个）') },
      '批量关闭出错: 登录已过期，请重新登录（已处理 1/2 个）',
    ],
  ])('%s: logs the error, toasts and goes to the login view', async (label, handlers, line) => {
    const router = await mountRouted(handlers)
    if (label === '结束选中') await toggleCard('GD1')
    await click(wrapper, label)
    expect(logLines().at(-1)).toBe(line)
    expect(toasts()).toEqual([{ type: 'error', text: '登录已过期，请重新登录', closable: false }])
    expect(router.currentRoute.value.path).toBe('/login')
  })

  it('any other failure stays in the view without a toast', async () => {
    const router = await mountRouted({ close_today_workorders: fail('数据库连接失败: refused') })
    await click(wrapper, '关闭今日工单')
    expect(logLines().at(-1)).toBe('关闭今日工单出错: 数据库连接失败: refused')
    expect(toasts()).toEqual([])
    expect(router.currentRoute.value.path).toBe('/workorder')
  })
})

describe('batch progress', () => {
  const SERVER_ERROR = 'HTTP status server error (500 Internal Server Error)'
  const item = (run, index, total, code, step, reason = null) => ({
    run,
    index,
    total,
    code,
    step,
    ok: reason === null,
    reason,
  })
  const end = (run, summary, left = 0, cancelled = false) => ({
    run,
    summary,
    error: null,
    cancelled,
    left,
  })

  // Each progress line as shown: its texts and the bar's percentage.
  function progressLines() {
    return wrapper.findAll('.batch-line').map((line) => ({
      texts: line.findAll('.batch-texts span').map((s) => s.text()),
      percent: Number(line.find('.el-progress').attributes('aria-valuenow')),
    }))
  }
  const cancelButton = () => wrapper.find('.batch-cancel')

  it('shows the run as its events come, logs each failed step, and hides when it ends', async () => {
    const pending = deferred()
    await mountView({ close_selected_workorders: () => pending.promise })
    await toggleCard('GD1')
    await toggleCard('GD3')
    await toggleCard('GD2')
    await click(wrapper, '结束选中')
    expect(wrapper.find('.batch-panel').exists()).toBe(false)

    await bus.emit('batch-start', { run: 7, command: 'close_selected_workorders', total: 3 })
    expect(progressLines()).toEqual([{ texts: ['结束选中', '批量进度: 0/3'], percent: 0 }])
    // The panel stands directly above the log.
    const items = wrapper.findAll('.el-form-item')
    const panelAt = items.findIndex((i) => i.classes('batch-panel'))
    expect(items[panelAt + 1].find('.el-form-item__label').text()).toBe('日志')

    await bus.emit('batch-item', item(7, 1, 3, 'GD1', 'close', `远程关闭失败: ${SERVER_ERROR}`))
    expect(progressLines()).toEqual([
      { texts: ['结束选中', '批量进度: 1/3', '当前工单: GD1'], percent: 33 },
    ])
    await bus.emit('batch-item', item(7, 2, 3, 'GD3', 'close'))
    await bus.emit('batch-item', item(7, 3, 3, 'GD2', 'close', '关闭工单失败: refused'))
    expect(progressLines()).toEqual([
      { texts: ['结束选中', '批量进度: 3/3', '当前工单: GD2'], percent: 100 },
    ])
    // Runs this view did not see start are not its own.
    await bus.emit('batch-item', item(8, 1, 1, 'GDX', 'close', 'boom'))
    await bus.emit('batch-end', end(7, '成功关闭 1/3 个工单'))
    expect(wrapper.find('.batch-panel').exists()).toBe(false)

    pending.resolve('成功关闭 1/3 个工单')
    await flushPromises()
    expect(logLines()).toEqual([
      '开始批量关闭 3 个工单...',
      `工单 GD1 关闭失败: 远程关闭失败: ${SERVER_ERROR}`,
      '工单 GD2 关闭失败: 关闭工单失败: refused',
      '成功关闭 1/3 个工单',
    ])
  })

  it('counts items, not steps, when each item has a feedback and a close', async () => {
    const pending = deferred()
    await mountView({ feedback_and_close_today_workorders: () => pending.promise })
    await click(wrapper, '反馈并关闭今日工单')
    const run = 3
    await bus.emit('batch-start', { run, command: 'feedback_and_close_today_workorders', total: 2 })
    await bus.emit('batch-item', item(run, 1, 2, 'GD1', 'feedback', '处理结果为空'))
    expect(progressLines()[0].texts).toEqual(['反馈并关闭今日工单', '批量进度: 0/2', '当前工单: GD1'])
    await bus.emit('batch-item', item(run, 1, 2, 'GD1', 'close'))
    expect(progressLines()[0].texts[1]).toBe('批量进度: 1/2')
    await bus.emit('batch-item', item(run, 2, 2, 'GD2', 'feedback'))
    expect(progressLines()[0].texts.slice(1)).toEqual(['批量进度: 1/2', '当前工单: GD2'])
    await bus.emit('batch-item', item(run, 2, 2, 'GD2', 'close', `远程关闭失败: ${SERVER_ERROR}`))
    expect(progressLines()[0]).toEqual({
      texts: ['反馈并关闭今日工单', '批量进度: 2/2', '当前工单: GD2'],
      percent: 100,
    })
    await bus.emit('batch-end', end(run, '成功反馈 1/2 个, 成功关闭 1/2 个'))
    pending.resolve('成功反馈 1/2 个, 成功关闭 1/2 个')
    await flushPromises()
    expect(logLines()).toEqual([
      '开始反馈并关闭今日所有工单...',
      '工单 GD1 反馈失败: 处理结果为空',
      `工单 GD2 关闭失败: 远程关闭失败: ${SERVER_ERROR}`,
      '成功反馈 1/2 个, 成功关闭 1/2 个',
    ])
  })

  it('gives two batches at once a line each; 取消批量 asks both, loads until they end, and the summary says what was left', async () => {
    const today = deferred()
    const selected = deferred()
    await mountView({
      close_today_workorders: () => today.promise,
      feedback_selected_workorders: () => selected.promise,
      cancel_batch: null,
    })
    await click(wrapper, '关闭今日工单')
    await bus.emit('batch-start', { run: 1, command: 'close_today_workorders', total: 5 })
    await bus.emit('batch-item', item(1, 1, 5, 'GD3', 'close'))
    // The right card stays usable while busy: a batch over the selection starts meanwhile.
    await toggleCard('GD2')
    await click(wrapper, '反馈选中')
    await bus.emit('batch-start', { run: 2, command: 'feedback_selected_workorders', total: 1 })
    expect(progressLines().map((l) => l.texts)).toEqual([
      ['关闭今日工单', '批量进度: 1/5', '当前工单: GD3'],
      ['反馈选中', '批量进度: 0/1'],
    ])

    expect(button(wrapper, '创建工单').attributes('disabled')).toBeDefined()
    expect(cancelButton().attributes('disabled')).toBeUndefined()
    await cancelButton().trigger('click')
    await flushPromises()
    expect(calls(invoke, 'cancel_batch')).toEqual([undefined])
    expect(cancelButton().classes()).toContain('is-loading')

    await bus.emit('batch-item', item(2, 1, 1, 'GD2', 'feedback'))
    await bus.emit('batch-end', end(2, '成功反馈 1/1 个工单'))
    selected.resolve('成功反馈 1/1 个工单')
    await flushPromises()
    expect(progressLines().map((l) => l.texts[0])).toEqual(['关闭今日工单'])
    expect(cancelButton().classes()).toContain('is-loading')

    const summary = '成功关闭 1/5 个工单（已取消，剩余 4 个未处理）'
    await bus.emit('batch-end', end(1, summary, 4, true))
    today.resolve(summary)
    await flushPromises()
    expect(wrapper.find('.batch-panel').exists()).toBe(false)
    expect(logLines()).toEqual([
      '开始关闭今日所有工单...',
      '开始批量反馈 1 个工单...',
      '成功反馈 1/1 个工单',
      summary,
    ])

    // A batch that starts after the click was not asked to stop: its button is usable.
    await click(wrapper, '关闭今日工单')
    await bus.emit('batch-start', { run: 9, command: 'close_today_workorders', total: 2 })
    expect(cancelButton().classes()).not.toContain('is-loading')
  })

  it('stops listening when the view goes', async () => {
    await mountView()
    expect(['batch-start', 'batch-item', 'batch-end'].map((n) => bus.count(n))).toEqual([1, 1, 1])
    wrapper.unmount()
    wrapper = undefined
    expect(['batch-start', 'batch-item', 'batch-end'].map((n) => bus.count(n))).toEqual([0, 0, 0])
  })
})

describe('the log panel', () => {
  const LINE_PX = 20
  const VISIBLE_PX = 4 * LINE_PX

  // jsdom lays nothing out: the text area gets a height from its number of lines.
  async function mountWithLayout() {
    await mountView()
    const el = field(wrapper, '日志').element
    Object.defineProperty(el, 'scrollHeight', {
      configurable: true,
      get: () => Math.max(el.value.split('\n').length * LINE_PX, VISIBLE_PX),
    })
    Object.defineProperty(el, 'clientHeight', { configurable: true, get: () => VISIBLE_PX })
    return el
  }
  const addLine = () => click(wrapper, '反馈工单') // logs 请输入要反馈的工单ID
  const userScrolls = (el, top) => {
    el.scrollTop = top
    el.dispatchEvent(new Event('scroll'))
  }

  it('follows its newest line unless the user scrolled up, and again once they scroll back down', async () => {
    const el = await mountWithLayout()
    for (let i = 0; i < 6; ++i) await addLine()
    expect(el.scrollTop).toBe(el.scrollHeight)

    userScrolls(el, LINE_PX)
    await addLine()
    await addLine()
    expect(el.scrollTop).toBe(LINE_PX)

    userScrolls(el, el.scrollHeight - VISIBLE_PX)
    await addLine()
    expect(logLines().length).toBe(9)
    expect(el.scrollTop).toBe(el.scrollHeight)
  })
})

it('uses no toast in the work-order view', () => {
  expect(toasts()).toEqual([])
})

describe('keys and accessible names', () => {
  const press = (key, init = {}) => {
    const event = new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true, ...init })
    window.dispatchEvent(event)
    return event
  }

  it('F5 and Ctrl+R reload the list; other keys and other modifiers leave it', async () => {
    await mountView()
    const listings = () => calls(invoke, 'get_workorders').length
    const before = listings()
    for (const [key, init] of [['F5', {}], ['r', { ctrlKey: true }], ['R', { ctrlKey: true }]]) {
      expect(press(key, init).defaultPrevented).toBe(true)
      await flushPromises()
    }
    expect(listings()).toBe(before + 3)
    for (const [key, init] of [['r', {}], ['F5', { ctrlKey: true }], ['r', { ctrlKey: true, altKey: true }]]) {
      expect(press(key, init).defaultPrevented).toBe(false)
    }
    await flushPromises()
    expect(listings()).toBe(before + 3)
    // Once the view is gone, its keys are too.
    wrapper.unmount()
    wrapper = null
    press('F5')
    await flushPromises()
    expect(listings()).toBe(before + 3)
  })

  it('names the refresh button and announces the log panel as a log', async () => {
    await mountView()
    const refresh = wrapper.find('button.refresh')
    expect(refresh.attributes('aria-label')).toBe('刷新')
    const panel = wrapper.find('[role="log"]')
    expect(panel.exists()).toBe(true)
    expect(panel.attributes('aria-label')).toBe('日志')
    expect(panel.find('textarea').exists()).toBe(true)
  })
})

describe('searching and the chosen days', () => {
  const searchField = () => wrapper.find('input[aria-label="搜索"]')
  const typeSearch = (text) => searchField().setValue(text)
  const pressEnter = async () => {
    await searchField().trigger('keyup', { key: 'Enter' })
    await flushPromises()
  }
  // Types both days into the picker's inputs, as a user may instead of clicking the calendar.
  async function typeDays(from, to) {
    for (const [id, day] of [['custom-from', from], ['custom-to', to]]) {
      const input = wrapper.find(`#${id}`)
      await input.setValue(day)
      await input.trigger('change')
    }
    await flushPromises()
  }
  const searches = () => calls(invoke, 'search_workorders')

  const FOUND = [order('GD2', { isfeedback: 1 }), order('GD1')]

  it('typing waits for a pause, then searches the range; a cleared field lists it as before', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    try {
      await mountView({ search_workorders: listing(FOUND) })
      for (const text of ['G', 'GD', 'GD ']) {
        await typeSearch(text)
        vi.advanceTimersByTime(SEARCH_DELAY_MS - 1)
        await flushPromises()
      }
      expect(invoke).not.toHaveBeenCalled()
      vi.advanceTimersByTime(1)
      await flushPromises()
      expect(invoke.mock.calls).toEqual([['search_workorders', { range: 'today', from: '', to: '', search: 'GD' }]])
      expect(cardIds()).toEqual(['GD2', 'GD1'])

      // Spaces around the same text change nothing.
      await typeSearch(' GD')
      vi.advanceTimersByTime(SEARCH_DELAY_MS)
      await flushPromises()
      expect(invoke).toHaveBeenCalledTimes(1)

      // The clear icon lists at once, through get_workorders again.
      await searchField().trigger('mouseenter')
      await wrapper.find('.search-input .el-input__clear').trigger('click')
      await flushPromises()
      expect(invoke.mock.calls.slice(1)).toEqual([['get_workorders', { range: 'today' }]])
      vi.advanceTimersByTime(SEARCH_DELAY_MS)
      await flushPromises()
      expect(invoke).toHaveBeenCalledTimes(2)
      expect(cardIds()).toEqual(['GD3', 'GD2', 'GD1'])
    } finally {
      vi.useRealTimers()
    }
  })

  it.each([
    ['today', null, ' 空调 ', { range: 'today', from: '', to: '', search: '空调' }],
    ['month', null, '100%_', { range: 'month', from: '', to: '', search: '100%_' }],
    ['custom', ['2024-12-30', '2025-01-02'], '', { range: 'custom', from: '2024-12-30', to: '2025-01-02', search: '' }],
    ['custom', ['2025-01-02', '2025-01-02'], 'GD1', { range: 'custom', from: '2025-01-02', to: '2025-01-02', search: 'GD1' }],
  ])('%s with days %j and text %j: Enter sends %j', async (range, days, text, args) => {
    await mountView({ search_workorders: listing(FOUND) })
    const label = { today: '今日工单', month: '本月工单', custom: '自定义' }[range]
    if (range !== 'today') await choose(wrapper, 'range-select', label)
    if (days) await typeDays(...days)
    await typeSearch(text)
    invoke.mockClear()
    await pressEnter()
    expect(invoke.mock.calls).toEqual([['search_workorders', args]])
    expect(cardIds()).toEqual(['GD2', 'GD1'])
  })

  it('自定义 shows the day picker, each chosen span is listed, and the other ranges hide it again', async () => {
    await mountView({ search_workorders: listing(FOUND) })
    expect(wrapper.find('.custom-days').exists()).toBe(false)
    await choose(wrapper, 'range-select', '自定义')
    // A week up to today at first, as the picker shows it.
    const [{ from, to }] = searches()
    expect([wrapper.find('#custom-from').element.value, wrapper.find('#custom-to').element.value]).toEqual([from, to])
    expect((Date.parse(to) - Date.parse(from)) / 86400000).toBe(6)
    await typeDays('2024-12-30', '2025-01-02')
    expect(searches().at(-1)).toEqual({ range: 'custom', from: '2024-12-30', to: '2025-01-02', search: '' })
    // Both inputs emptied and left: the days stay as they were.
    const before = invoke.mock.calls.length
    await typeDays('', '')
    await wrapper.find('#custom-to').trigger('focus')
    await wrapper.find('#custom-to').trigger('blur')
    await flushPromises()
    expect([wrapper.find('#custom-from').element.value, wrapper.find('#custom-to').element.value]).toEqual(['2024-12-30', '2025-01-02'])
    expect(invoke.mock.calls.length).toBe(before)
    // The inputs are named for screen readers by their labels.
    const names = ['custom-from', 'custom-to'].map((id) => wrapper.find(`label[for="${id}"]`).text())
    expect(names).toEqual(['开始日期', '结束日期'])

    await choose(wrapper, 'range-select', '本月工单')
    expect(wrapper.find('.custom-days').exists()).toBe(false)
    expect(calls(invoke, 'get_workorders').at(-1)).toEqual({ range: 'month' })
  })

  it('filters, 全选 and the batch buttons work on what was found, and a reload searches again', async () => {
    await mountView({ search_workorders: listing(FOUND), feedback_selected_workorders: 'ok' })
    await typeSearch('GD')
    await pressEnter()
    await choose(wrapper, 'feedback-select', '未反馈')
    expect([cardIds(), count()]).toEqual([['GD1'], '工单总数: 1'])
    await click(wrapper, '全选')
    invoke.mockClear()
    await click(wrapper, '反馈选中')
    expect(invoke.mock.calls).toEqual([
      ['feedback_selected_workorders', { gdids: ['GD2', 'GD1'] }],
      ['search_workorders', { range: 'today', from: '', to: '', search: 'GD' }],
    ])
  })

  it('only the latest of overlapping loads is shown, and only its failure logged', async () => {
    const answers = Array.from({ length: 6 }, deferred)
    let n = 0
    await mountView({ search_workorders: () => answers[n++].promise })
    const list = () => wrapper.find('.order-list').text()

    // The newer answers first: the older one, after it, is dropped.
    await choose(wrapper, 'range-select', '自定义') // load 0
    await typeSearch('GD')
    await pressEnter() // load 1
    answers[1].resolve(listing(FOUND))
    await flushPromises()
    answers[0].resolve(listing([order('OLD')]))
    await flushPromises()
    expect(cardIds()).toEqual(['GD2', 'GD1'])

    // The older answers first: the list waits for the newer one, whose failure is logged.
    await pressEnter() // load 2
    await pressEnter() // load 3
    answers[2].resolve(listing([order('OLD')]))
    await flushPromises()
    expect(list()).toBe('正在加载工单数据...')
    answers[3].reject('数据库连接失败: refused')
    await flushPromises()
    expect(cardIds()).toEqual(['GD2', 'GD1'])
    expect(logLines()).toEqual(['获取工单列表失败: 数据库连接失败: refused'])

    // An older failure after a newer answer is not logged.
    await pressEnter() // load 4
    await pressEnter() // load 5
    answers[5].resolve(listing([order('NEW')]))
    await flushPromises()
    answers[4].reject('数据库连接失败: refused')
    await flushPromises()
    expect(cardIds()).toEqual(['NEW'])
    expect(logLines()).toEqual(['获取工单列表失败: 数据库连接失败: refused'])
  })

  it('a refused search is logged like any failed listing, and the list stays', async () => {
    await mountView({ search_workorders: fail('开始日期晚于结束日期') })
    await typeSearch('GD')
    await pressEnter()
    expect(logLines()).toEqual(['获取工单列表失败: 开始日期晚于结束日期'])
    expect(cardIds()).toEqual(['GD3', 'GD2', 'GD1'])
  })
})

describe('exporting', () => {
  const exportButton = () => wrapper.find('.export-button')
  async function exportAs(label) {
    await exportButton().trigger('click')
    await flushPromises()
    const item = [...document.querySelectorAll('.el-dropdown-menu__item')].find((i) => i.textContent.trim() === label)
    if (!item) throw new Error(`no menu item ${label}`)
    item.click()
    await flushPromises()
  }

  it.each([
    ['导出 CSV', 'csv', '/home/u/工单导出_20250102.csv'],
    ['导出 Excel', 'xlsx', '/home/u/工单导出_20250102.xlsx'],
  ])('%s sends the codes of the visible list, in its order, and logs where the file went', async (label, format, path) => {
    await mountView({ export_workorders: path })
    await choose(wrapper, 'close-select', '未关闭')
    await exportAs(label)
    expect(invoke.mock.calls).toEqual([['export_workorders', { format, codes: ['GD2', 'GD1'] }]])
    expect(logLines()).toEqual([`已导出到 ${path}`])
  })

  it('a cancelled dialog does nothing; while the dialog is open the button waits', async () => {
    const pending = deferred()
    await mountView({ export_workorders: () => pending.promise })
    await exportAs('导出 CSV')
    expect(exportButton().classes()).toContain('is-loading')
    pending.resolve(null)
    await flushPromises()
    expect(exportButton().classes()).not.toContain('is-loading')
    expect(calls(invoke, 'export_workorders')).toEqual([{ format: 'csv', codes: ['GD3', 'GD2', 'GD1'] }])
    expect(logLines()).toEqual([])
  })

  it.each([
    ['its own failure, once', '导出失败: 没有选择保存位置', '导出失败: 没有选择保存位置'],
    ['a store failure', '数据库连接失败: refused', '导出失败: 数据库连接失败: refused'],
  ])('%s is logged', async (_, error, line) => {
    await mountView({ export_workorders: fail(error) })
    await exportAs('导出 Excel')
    expect(logLines()).toEqual([line])
    expect(exportButton().attributes('disabled')).toBeUndefined()
  })

  it('is disabled while the visible list is empty', async () => {
    await mountView()
    await choose(wrapper, 'close-select', '已关闭')
    await choose(wrapper, 'feedback-select', '未反馈')
    expect(exportButton().attributes('disabled')).toBeDefined()
    await exportButton().trigger('click')
    await flushPromises()
    expect(invoke).not.toHaveBeenCalled()
  })
})

describe('the daily chart', () => {
  const canvas = () => wrapper.find('.daily-chart canvas')
  const drawn = () => JSON.parse(canvas().attributes('data-drawn'))
  const waitForChart = () => vi.waitFor(() => expect(canvas().attributes('data-drawn')).toBeDefined())
  // The hidden table: its caption and each row's cells.
  const table = () => ({
    caption: wrapper.find('.daily-chart caption').text(),
    rows: wrapper.findAll('.daily-chart tbody tr').map((r) => r.findAll('th, td').map((c) => c.text())),
  })
  const timed = (gdid, time, fields) => order(gdid, { time, ...fields })
  const TODAY_TIMED = [
    timed('T3', '2025-01-01 18:00:00', { isfeedback: 1, isclose: 1 }),
    timed('T2', '2025-01-01 09:00:00', { isfeedback: 1 }),
    timed('T1', '2025-01-01 00:00:01'),
  ]

  beforeEach(() => {
    charts.length = 0
    // 10:00 on 1 January 2025 in Shanghai.
    vi.useFakeTimers({ toFake: ['Date'] })
    vi.setSystemTime(new Date('2025-01-01T02:00:00Z'))
  })
  afterEach(() => {
    vi.useRealTimers()
    document.documentElement.classList.remove('dark')
    document.head.querySelectorAll('style.test-colours').forEach((s) => s.remove())
  })

  it('is not loaded while nothing is listed', async () => {
    await mountView({ get_workorders: listing([]) })
    await flushPromises()
    expect(wrapper.find('.daily-chart').exists()).toBe(false)
    expect(charts).toEqual([])
  })

  it.each([
    [
      '今日工单: today alone',
      null,
      TODAY_TIMED,
      { labels: ['2025-01-01'], created: [3], fedBack: [2], closed: [1] },
      '每日工单 2025-01-01: 共 3 个，已反馈 2 个，已关闭 1 个',
    ],
    [
      '自定义: every chosen day, the empty ones too',
      ['2024-12-30', '2025-01-02'],
      [timed('C3', '2025-01-02 08:00:00', { isclose: 1 }), timed('C2', '2024-12-30 10:00:00', { isfeedback: 1 }), timed('C1', '2024-12-30 09:00:00')],
      {
        labels: ['2024-12-30', '2024-12-31', '2025-01-01', '2025-01-02'],
        created: [2, 0, 0, 1],
        fedBack: [1, 0, 0, 0],
        closed: [0, 0, 0, 1],
      },
      '每日工单 2024-12-30 至 2025-01-02: 共 3 个，已反馈 1 个，已关闭 1 个',
    ],
  ])('%s', async (_, days, found, expected, summary) => {
    await mountView({ get_workorders: listing(TODAY_TIMED), search_workorders: listing(found) })
    if (days) {
      await choose(wrapper, 'range-select', '自定义')
      for (const [id, day] of [['custom-from', days[0]], ['custom-to', days[1]]]) {
        await wrapper.find(`#${id}`).setValue(day)
        await wrapper.find(`#${id}`).trigger('change')
      }
      await flushPromises()
    }
    await waitForChart()
    expect(drawn()).toEqual({
      labels: expected.labels,
      series: [
        { label: '工单数', data: expected.created },
        { label: '已反馈', data: expected.fedBack },
        { label: '已关闭', data: expected.closed },
      ],
    })
    expect(canvas().attributes('role')).toBe('img')
    expect(canvas().attributes('aria-label')).toBe(summary)
    expect(table()).toEqual({
      caption: summary,
      rows: expected.labels.map((day, i) => [day, ...[expected.created, expected.fedBack, expected.closed].map((s) => String(s[i]))]),
    })
  })

  it('本月工单 takes every day of the month; the feedback and close filters leave the chart as it is', async () => {
    const month = [timed('M2', '2025-01-01 10:00:00', { isfeedback: 1 }), timed('M1', '2025-01-01 09:00:00')]
    await mountView({ get_workorders: ({ range }) => listing(range === 'month' ? month : TODAY_TIMED) })
    await choose(wrapper, 'range-select', '本月工单')
    await choose(wrapper, 'feedback-select', '已反馈')
    await waitForChart()
    const { labels, series } = drawn()
    expect([labels.length, labels[0], labels[30]]).toEqual([31, '2025-01-01', '2025-01-31'])
    expect(series.map((s) => s.data.slice(0, 2))).toEqual([[2, 0], [1, 0], [0, 0]])
    expect(cardIds()).toEqual(['M2'])
    // Redrawn in place, not made anew.
    expect(charts.length).toBe(1)
  })

  it('takes its colours from the page\'s style and follows a switch to the dark one', async () => {
    const style = document.createElement('style')
    style.className = 'test-colours'
    style.textContent = `:root { --el-color-primary: #111111; --el-color-success: #222222; --el-color-warning: #333333; --el-text-color-regular: #444444; --el-border-color-lighter: #555555; }
      html.dark { --el-color-primary: #aaaaaa; --el-text-color-regular: #bbbbbb; --el-border-color-lighter: #cccccc; }`
    document.head.append(style)
    await mountView({ get_workorders: listing(TODAY_TIMED) })
    await waitForChart()
    const [chart] = charts
    const shown = () => ({
      bars: chart.data.datasets.map((d) => d.backgroundColor),
      text: [chart.options.color, chart.options.scales.x.ticks.color, chart.options.plugins.legend.labels.color],
      grid: chart.options.scales.y.grid.color,
    })
    expect(shown()).toEqual({ bars: ['#111111', '#222222', '#333333'], text: Array(3).fill('#444444'), grid: '#555555' })
    document.documentElement.classList.add('dark')
    await vi.waitFor(() => expect(shown()).toEqual({ bars: ['#aaaaaa', '#222222', '#333333'], text: Array(3).fill('#bbbbbb'), grid: '#cccccc' }))
    wrapper.unmount()
    wrapper = undefined
    expect(chart.destroyed).toBe(true)
  })
})
