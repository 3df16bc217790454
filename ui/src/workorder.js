import { computed, onScopeDispose, reactive, ref, watch } from 'vue'
import { invoke, listen } from './api.js'
import { addDays, dailyCounts, periodOf, shanghaiToday } from './daily.js'

function hasFilter(value) {
  return value !== null && value !== undefined && value !== ''
}

// The start of every failure text of a command whose session the service no longer knows.
export const SESSION_EXPIRED = '登录已过期'

// How long the list waits after the last keystroke in the search field before it follows it.
export const SEARCH_DELAY_MS = 300

// What export_workorders' own failure texts start with; the view starts its others with it too.
const EXPORT_FAILED = '导出失败'

// The button that starts each batch command, named beside the batch's progress.
const BATCH_NAMES = {
  feedback_today_workorders: '反馈今日工单',
  close_today_workorders: '关闭今日工单',
  feedback_and_close_today_workorders: '反馈并关闭今日工单',
  feedback_selected_workorders: '反馈选中',
  close_selected_workorders: '结束选中',
}

const STEP_NAMES = { feedback: '反馈', close: '关闭' }

// An item is finished with its last step: the close in the one command that has two.
function finishesItem(command, step) {
  return command !== 'feedback_and_close_today_workorders' || step === 'close'
}

// State and actions of the work-order view, kept apart from the template so that a test can
// drive them without a window. Every call goes through the command wrapper. `onSessionExpired`
// runs after the log line of a command that failed because the session has expired.
export function useWorkOrderView({ onSessionExpired = () => {} } = {}) {
  const displayName = ref('')
  const busy = ref(false)
  const loading = ref(true)
  const log = ref('')
  const range = ref('today')
  // The days [from, to] of the range 自定义, both included; a week up to today at first.
  const startDay = shanghaiToday()
  const customDays = ref([addDays(startDay, -6), startDay])
  // What is typed in the search field, and the trimmed text the list follows (the same once
  // typing has paused, or at once on Enter or when the field is cleared).
  const searchText = ref('')
  let searched = ''
  const feedbackFilter = ref(null)
  const closeFilter = ref(null)
  const orders = ref([])
  // The days the listed orders were asked for: { from, to }, null before the first listing.
  const listedPeriod = ref(null)
  const exporting = ref(false)
  // The batches running, as their events tell, in the order they started:
  // { run, name, command, total, done, code, cancelling }.
  const batches = ref([])
  // A Set keeps its codes in the order they were added; that order is what the batch calls send.
  const selection = reactive(new Set())
  // Steps that an ended process may have sent without recording them, by code: a Set of
  // "feedback" / "close". Kept until the step goes through again or the user dismisses it.
  const unfinished = reactive(new Map())
  const form = reactive({
    n2nip: '',
    messageQ: '',
    messageA: '',
    contact_way: 'mobile',
    contact: '',
    gh: '02',
    gdID: '',
  })

  const visibleOrders = computed(() =>
    orders.value.filter(
      (o) =>
        (!hasFilter(feedbackFilter.value) || o.isfeedback === feedbackFilter.value) &&
        (!hasFilter(closeFilter.value) || o.isclose === closeFilter.value),
    ),
  )

  function append(line) {
    log.value += `${line}\n`
  }

  const batchOf = (run) => batches.value.find((b) => b.run === run)

  // Only the batches this view saw start are shown; their summaries come with their answers.
  const stopListening = [
    listen('batch-start', ({ run, command, total }) => {
      const name = BATCH_NAMES[command] ?? command
      batches.value.push({ run, name, command, total, done: 0, code: '', cancelling: false })
    }),
    listen('batch-item', ({ run, index, code, step, ok, reason }) => {
      if (ok) settle(code, step)
      const batch = batchOf(run)
      if (!batch) return
      batch.code = code
      if (finishesItem(batch.command, step)) batch.done = Math.max(batch.done, index)
      if (!ok) append(`工单 ${code} ${STEP_NAMES[step] ?? step}失败: ${reason}`)
    }),
    listen('batch-end', ({ run }) => {
      batches.value = batches.value.filter((b) => b.run !== run)
    }),
  ]
  onScopeDispose(() => stopListening.forEach((stop) => stop()))

  // Waiting for every running batch to stop (a batch started after the click is not).
  const cancelling = computed(
    () => batches.value.length > 0 && batches.value.every((b) => b.cancelling),
  )

  // The log line of a failed call; an expired session also leaves the view.
  function failed(prefix, error) {
    append(`${prefix}: ${String(error)}`)
    if (String(error).startsWith(SESSION_EXPIRED)) onSessionExpired()
  }

  // Today's and this month's orders come from get_workorders; a search, or the days of 自定义,
  // from search_workorders.
  function listCall() {
    const custom = range.value === 'custom'
    if (!custom && searched === '') return ['get_workorders', { range: range.value }]
    const [from, to] = custom ? customDays.value : ['', '']
    return ['search_workorders', { range: range.value, from, to, search: searched }]
  }

  // Loads overlap (a range picked while a search is under way): only the answer of the latest
  // is shown, and only its failure is logged.
  let latestLoad = 0
  async function loadList() {
    const load = ++latestLoad
    const period = periodOf(range.value, customDays.value, shanghaiToday())
    loading.value = true
    try {
      const answer = await invoke(...listCall())
      if (load !== latestLoad) return
      orders.value = answer.orders
      listedPeriod.value = period
    } catch (error) {
      if (load === latestLoad) failed('获取工单列表失败', error)
    } finally {
      if (load === latestLoad) loading.value = false
    }
  }

  watch(range, loadList)
  // Days picked for 自定义; emptying both of the picker's inputs picks none, and the last ones stay.
  function pickDays(days) {
    if (!Array.isArray(days) || !days[0] || !days[1]) return Promise.resolve()
    customDays.value = days
    return range.value === 'custom' ? loadList() : Promise.resolve()
  }

  let searchTimer
  const stopSearchTimer = () => clearTimeout(searchTimer)
  onScopeDispose(stopSearchTimer)
  // The list follows the search field once typing pauses; a text that trims to what is already
  // listed loads nothing.
  function followSearch() {
    stopSearchTimer()
    const text = searchText.value.trim()
    if (text === searched) return Promise.resolve()
    searched = text
    return loadList()
  }
  watch(searchText, () => {
    stopSearchTimer()
    searchTimer = setTimeout(followSearch, SEARCH_DELAY_MS)
  })
  // Enter: at once, and again when the text is the same (as the refresh button does).
  function searchNow() {
    stopSearchTimer()
    searched = searchText.value.trim()
    return loadList()
  }

  // Work orders created on each day of the listed days, with how many of them are fed back and
  // closed (the feedback and close filters aside).
  const dailyOrders = computed(() =>
    listedPeriod.value ? dailyCounts(orders.value, listedPeriod.value) : [],
  )

  // The visible list, in its order, to a file the user places; a cancelled dialog does nothing.
  async function exportList(format) {
    const codes = visibleOrders.value.map((o) => o.gdid)
    if (codes.length === 0 || exporting.value) return
    exporting.value = true
    try {
      const path = await invoke('export_workorders', { format, codes })
      if (path !== null) append(`已导出到 ${path}`)
    } catch (error) {
      // Logged as "导出失败: …" once, whether or not the text already says so.
      const text = String(error)
      const own = `${EXPORT_FAILED}: `
      failed(EXPORT_FAILED, text.startsWith(own) ? text.slice(own.length) : text)
    } finally {
      exporting.value = false
    }
  }

  function settle(code, step) {
    const steps = unfinished.get(code)
    if (!steps) return
    steps.delete(step)
    if (steps.size === 0) unfinished.delete(code)
  }

  // What the journal kept of an ended process for this user, each step told in the log once.
  async function loadUnfinished() {
    let left
    try {
      left = await invoke('get_unfinished_workorders')
    } catch (error) {
      failed('读取未完成的操作失败', error)
      return
    }
    for (const { gdid, step } of left) {
      if (!unfinished.has(gdid)) unfinished.set(gdid, new Set())
      unfinished.get(gdid).add(step)
      append(`上次退出时未完成: 工单 ${gdid} ${STEP_NAMES[step] ?? step} 可能已发送，但未记录`)
    }
  }

  const isUnknown = (code) => unfinished.has(code)

  // The user has looked at the work order on the service: its 状态未知 goes.
  async function dismissUnfinished(code) {
    try {
      await invoke('dismiss_unfinished_workorder', { gdid: code })
    } catch (error) {
      failed('清除状态未知失败', error)
      return
    }
    unfinished.delete(code)
  }

  async function enter() {
    try {
      displayName.value = await invoke('get_dashboard_username')
    } catch (error) {
      failed('获取用户名失败', error)
    }
    await loadUnfinished()
    await loadList()
  }

  function isSelected(code) {
    return selection.has(code)
  }

  function toggleSelected(code) {
    if (selection.has(code)) selection.delete(code)
    else selection.add(code)
  }

  // Works over every received order, not only the visible ones; when all are already
  // selected the whole selection is emptied, codes of orders no longer listed included.
  function toggleSelectAll() {
    const codes = orders.value.map((o) => o.gdid)
    if (codes.every((code) => selection.has(code))) selection.clear()
    else codes.forEach((code) => selection.add(code))
  }

  async function withBusy(work) {
    busy.value = true
    try {
      await work()
    } finally {
      busy.value = false
    }
  }

  function create() {
    return withBusy(async () => {
      log.value = '开始创建工单...\n'
      const { n2nip, messageQ, messageA, contact_way: way, contact, gh } = form
      const question = messageQ + gh
      const args = { n2p: n2nip, massageQ: question }
      args[way === 'wx' ? 'wx' : 'mobile'] = contact
      append('调用 create_ticket...')
      append(`参数: n2p=${n2nip}, massageQ=${question}, ${way === 'wx' ? 'wx' : 'mobile'}=${contact}`)
      let code
      try {
        code = await invoke('create_ticket_command', args)
        append(`工单创建请求成功，返回代码: ${code}`)
        append('正在将工单写入数据库...')
        await invoke('insert_workorder', { code, n2n: n2nip, q: messageQ, a: messageA })
        append('工单成功写入数据库。')
      } catch (error) {
        failed('创建工单过程中出错', error)
        return
      }
      form.gdID = code
      form.n2nip = ''
      form.messageQ = ''
      form.contact = ''
      form.messageA = ''
      await loadList()
    })
  }

  function feedbackOne() {
    const gdid = form.gdID
    if (!gdid) {
      append('请输入要反馈的工单ID')
      return Promise.resolve()
    }
    return withBusy(async () => {
      append(`开始反馈工单 ${gdid}...`)
      try {
        await invoke('feedback_workorder', { gdid, messagea: form.messageA })
      } catch (error) {
        failed(`反馈工单 ${gdid} 出错`, error)
        return
      }
      settle(gdid, 'feedback')
      append(`工单 ${gdid} 反馈成功。`)
      await loadList()
    })
  }

  function closeOne() {
    const gdid = form.gdID
    if (!gdid) {
      append('请输入要关闭的工单ID')
      return Promise.resolve()
    }
    return withBusy(async () => {
      append(`开始关闭工单 ${gdid}...`)
      try {
        await invoke('close_workorder', { gdid })
      } catch (error) {
        failed('关闭工单出错', error)
        return
      }
      settle(gdid, 'close')
      append(`工单 ${gdid} 关闭成功。`)
      await loadList()
    })
  }

  function batchSelected(command, emptyLine, startWord, errorPrefix) {
    if (selection.size === 0) {
      append(emptyLine)
      return Promise.resolve()
    }
    return withBusy(async () => {
      const gdids = [...selection]
      append(`开始批量${startWord} ${gdids.length} 个工单...`)
      let summary
      try {
        summary = await invoke(command, { gdids })
      } catch (error) {
        failed(errorPrefix, error)
        return
      }
      append(summary)
      await loadList()
      selection.clear()
    })
  }

  const feedbackSelected = () =>
    batchSelected('feedback_selected_workorders', '请先选择要反馈的工单。', '反馈', '批量反馈出错')
  const closeSelected = () =>
    batchSelected('close_selected_workorders', '请先选择要关闭的工单。', '关闭', '批量关闭出错')

  function today(command, startLine, errorPrefix) {
    return withBusy(async () => {
      append(startLine)
      let summary
      try {
        summary = await invoke(command)
      } catch (error) {
        failed(errorPrefix, error)
        return
      }
      append(summary)
      await loadList()
    })
  }

  // Every running batch stops before its next item and answers with its summary.
  async function cancelBatches() {
    const asked = batches.value.filter((b) => !b.cancelling)
    asked.forEach((b) => {
      b.cancelling = true
    })
    try {
      await invoke('cancel_batch')
    } catch (error) {
      asked.forEach((b) => {
        b.cancelling = false
      })
      failed('取消批量出错', error)
    }
  }

  const feedbackToday = () =>
    today('feedback_today_workorders', '开始反馈今日所有工单...', '反馈今日工单出错')
  const closeToday = () =>
    today('close_today_workorders', '开始关闭今日所有工单...', '关闭今日工单出错')
  const feedbackAndCloseToday = () =>
    today(
      'feedback_and_close_today_workorders',
      '开始反馈并关闭今日所有工单...',
      '反馈并关闭今日工单出错',
    )

  return {
    displayName,
    busy,
    loading,
    log,
    range,
    customDays,
    searchText,
    feedbackFilter,
    closeFilter,
    orders,
    dailyOrders,
    exporting,
    batches,
    cancelling,
    selection,
    unfinished,
    form,
    visibleOrders,
    enter,
    loadList,
    followSearch,
    searchNow,
    pickDays,
    exportList,
    isSelected,
    isUnknown,
    dismissUnfinished,
    toggleSelected,
    toggleSelectAll,
    create,
    feedbackOne,
    closeOne,
    feedbackSelected,
    closeSelected,
    feedbackToday,
    closeToday,
    feedbackAndCloseToday,
    cancelBatches,
  }
}
