import { ID_INJECTION_KEY } from 'element-plus/es/hooks/use-id/index.mjs'
import { ZINDEX_INJECTION_KEY } from 'element-plus/es/hooks/use-z-index/index.mjs'
import { provideGlobalConfig } from 'element-plus/es/components/config-provider/index.mjs'
import zhCn from 'element-plus/es/locale/lang/zh-cn.mjs'

// What the application is given on both sides: the build renders the login view with it
// (src/entry-server.js) and the window's script takes that markup over (src/main.js), so both
// must number Element Plus's ids and z-indexes from the same start.
export function setUpApp(app, router) {
  app.use(router)
  // Components are imported on demand, so the locale is provided the way the full Element Plus
  // installer would do it.
  provideGlobalConfig({ locale: zhCn }, app, true)
  app.provide(ID_INJECTION_KEY, { prefix: 1024, current: 0 })
  app.provide(ZINDEX_INJECTION_KEY, { current: 0 })
  return app
}
