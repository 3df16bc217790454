import { createApp, createSSRApp } from 'vue'
import { ElMessage } from 'element-plus/es/components/message/index.mjs'
import 'element-plus/es/components/message/style/css'
import 'element-plus/theme-chalk/dark/css-vars.css'
import App from './App.vue'
import { setUpApp } from './app.js'
import { createAppRouter } from './router.js'
import { followColorScheme } from './theme.js'
import './style.css'

followColorScheme()
// The built index.html arrives with the login view already rendered into #app, and imports this
// script only once it has loaded and been painted (prerender.mjs): the app then takes that
// markup over instead of building it anew. A page without it (the Vite dev server's) is mounted
// as usual.
const root = document.querySelector('#app')
const app = (root.hasChildNodes() ? createSSRApp : createApp)(App)
const router = createAppRouter()
setUpApp(app, router)
// ElMessage gets the application's context.
app.use(ElMessage)
// The markup is that of the route the window starts on ('/', redirected to '/login'): the first
// render has to be of that route too, not of the empty one before the first navigation.
router.isReady().then(() => app.mount(root))
