import { createSSRApp } from 'vue'
import { renderToString } from 'vue/server-renderer'
import { createMemoryHistory } from 'vue-router'
import App from './App.vue'
import { setUpApp } from './app.js'
import { createAppRouter } from './router.js'

// The markup of the page at `path`, as the window's script renders it there before any answer
// of the native side has come (prerender.mjs writes it into index.html).
export async function renderPage(path) {
  const router = createAppRouter(createMemoryHistory())
  const app = setUpApp(createSSRApp(App), router)
  await router.push(path)
  await router.isReady()
  return renderToString(app)
}
