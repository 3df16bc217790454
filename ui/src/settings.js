import { computed, reactive, ref } from 'vue'
import { invoke } from './api.js'

// The settings view's state and actions. The native side describes every key (label, group,
// kind, where its value comes from); a secret arrives only as "set" or not, never as a value.

export const GROUPS = [
  { id: 'service', title: '工单服务', check: { command: 'check_service_connection', text: '测试服务连接' } },
  { id: 'database', title: '数据库', check: { command: 'check_database_connection', text: '测试数据库连接' } },
  { id: 'ai', title: 'AI', check: { command: 'check_ai_endpoint', text: '测试 AI 接口' } },
]

const SOURCES = { default: '默认值', file: '设置文件', keyring: '系统密钥环' }

// A stored secret goes only to the address it was saved for: when the form names another one,
// the native side asks for the secret again with one of these texts, shown under its field.
export const ASKS_FOR_SECRET = {
  db_password: '数据库地址已更改，请重新输入密码',
  ai_api_key: 'AI 地址已更改，请重新输入 API 密钥',
}

export function useSettingsView() {
  const keys = ref([])
  // Each field's text: a list has one entry per line; a secret holds only what was typed.
  const model = reactive({})
  // Secrets whose 清除 was pressed since the last load.
  const cleared = reactive({})
  const loadError = ref('')
  // Per check command: { busy, ok, text }.
  const checks = reactive({})
  const saving = ref(false)
  const saveError = ref('')
  const secretsInFile = ref(false)
  const restartPending = ref(false)
  const restarting = ref(false)
  // Per secret key: the text asking for it again, until something is typed there.
  const secretErrors = reactive({})

  const inGroup = (id) => keys.value.filter((k) => k.group === id)
  const groups = computed(() => GROUPS.map((g) => ({ ...g, keys: inGroup(g.id) })))
  const advanced = computed(() => inGroup('advanced'))

  const fromEnv = (k) => k.source === 'environment'

  function sourceText(k) {
    if (fromEnv(k)) return `由环境变量 ${k.env} 设置`
    return `来源：${SOURCES[k.source] ?? k.source}`
  }

  function placeholder(k) {
    return k.set && !cleared[k.key] ? '已设置（留空则不变）' : '未设置'
  }

  // Places each request for a secret in the text of a failed check or save under its field.
  function askForSecrets(text) {
    for (const [k, asks] of Object.entries(ASKS_FOR_SECRET)) {
      if (text.includes(asks)) secretErrors[k] = asks
    }
  }

  function typed(k, value) {
    if (k.kind === 'secret' && value !== '') delete secretErrors[k.key]
  }

  async function load() {
    loadError.value = ''
    try {
      const answer = await invoke('get_settings')
      for (const k of answer.keys) {
        if (k.kind === 'secret') {
          model[k.key] = ''
          cleared[k.key] = false
        } else if (k.kind === 'list') {
          model[k.key] = k.value.join('\n')
        } else {
          model[k.key] = String(k.value)
        }
      }
      keys.value = answer.keys
      restartPending.value = answer.restart_pending
      for (const k of Object.keys(secretErrors)) delete secretErrors[k]
    } catch (error) {
      loadError.value = `读取设置失败: ${String(error)}`
    }
  }

  // What the native side takes: every field not set by the environment; a secret only when
  // something was typed, and the secrets to remove.
  function form() {
    const values = {}
    const clear = []
    for (const k of keys.value) {
      if (fromEnv(k)) continue
      const v = model[k.key]
      if (k.kind === 'secret') {
        if (cleared[k.key]) clear.push(k.key)
        if (v !== '') values[k.key] = v
      } else if (k.kind === 'list') {
        values[k.key] = v.split('\n')
      } else {
        values[k.key] = v
      }
    }
    return { values, clear }
  }

  function clearSecret(k) {
    cleared[k.key] = true
    model[k.key] = ''
  }

  async function check(command) {
    checks[command] = { busy: true, ok: null, text: '' }
    try {
      checks[command] = { busy: false, ok: true, text: String(await invoke(command, form())) }
    } catch (error) {
      checks[command] = { busy: false, ok: false, text: String(error) }
      askForSecrets(String(error))
    }
  }

  async function save() {
    saving.value = true
    saveError.value = ''
    try {
      const answer = await invoke('save_settings', form())
      secretsInFile.value = Boolean(answer?.secrets_in_file)
      // Typed secrets leave the page: the fields show only whether a secret is set.
      await load()
    } catch (error) {
      saveError.value = String(error)
      askForSecrets(String(error))
    } finally {
      saving.value = false
    }
  }

  // On success the window goes away: the program starts anew. While a batch runs the answer is
  // "asked": the question before leaving is up, and this view waits no longer.
  async function restart() {
    restarting.value = true
    try {
      if ((await invoke('restart_app')) === 'asked') restarting.value = false
    } catch (error) {
      saveError.value = String(error)
      restarting.value = false
    }
  }

  return {
    keys,
    model,
    cleared,
    loadError,
    checks,
    saving,
    saveError,
    secretsInFile,
    restartPending,
    restarting,
    secretErrors,
    groups,
    advanced,
    fromEnv,
    typed,
    sourceText,
    placeholder,
    load,
    form,
    clearSecret,
    check,
    save,
    restart,
  }
}
