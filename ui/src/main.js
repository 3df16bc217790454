import { createApp } from 'vue'
import { ElMessage } from 'element-plus/es/components/message/index.mjs'
import { provideGlobalConfig } from 'element-plus/es/components/config-provider/index.mjs'
import zhCn from 'element-plus/es/locale/lang/zh-cn.mjs'
import 'element-plus/es/components/message/style/css'
import 'element-plus/theme-chalk/dark/css-vars.css'
import App from './App.vue'
import { createAppRouter } from './router.js'
import { followColorScheme } from './theme.js'
import './style.css'

followColorScheme()
const app = createApp(App)
app.use(createAppRouter())
// Components are imported on demand, so the locale is provided the way the full
// Element Plus installer would do it, and ElMessage gets the application's context.
provideGlobalConfig({ locale: zhCn }, app, true)
app.use(ElMessage)
app.mount('#app')
