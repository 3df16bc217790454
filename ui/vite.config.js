import fs from 'node:fs'
import path from 'node:path'
import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'
import Components from 'unplugin-vue-components/vite'
import { ElementPlusResolver } from 'unplugin-vue-components/resolvers'

// Under Vitest the component styles are left out: Node cannot load the CSS files that the
// resolver's style imports point at.
const testing = Boolean(process.env.VITEST)

// The window opens on the login view, and its first paint should load only what that view
// shows. The other views are dynamic imports in src/router.js, and so is the question asked
// before leaving a running batch in App.vue: Rollup gives each a chunk and a style sheet of its
// own, loaded when first shown. The native side serves every file of the output
// (ui/gresource.cmake lists them all), so any number of chunks will do. What the build checks
// is that these, and the modules that only they use, stay out of the entry chunk and what it
// imports statically. (Rollup's inlineDynamicImports would make one script again, but with it
// Rollup keeps every Element Plus component: 345 KB of gzipped script, where the chunks together
// come to about 150 KB and the login view loads less than 100 KB of them.)
const LOADED_LATER = [
  'src/views/WorkOrderView.vue',
  'src/views/SettingsView.vue',
  'src/components/ExitDialog.vue',
  'src/components/DailyChart.vue',
]
const USED_ONLY_LATER = [
  'src/components/SettingField.vue',
  'src/workorder.js',
  'src/settings.js',
  'src/daily.js',
  'src/chart.js',
  'src/follow.js',
  'src/keys.js',
]
// The work-order view's chart loads Chart.js itself when it first draws: neither the view nor
// anything it loads with it (the first paint's chunks included) holds any of it.
const WITH_THE_CHART = ['src/chart.js', 'node_modules/chart.js/', 'node_modules/@kurkle/color/']

// The page's own build; not the server build that prerender.mjs makes beside it.
const clientBuild = (_, { command, isSsrBuild }) => command === 'build' && !isSsrBuild

function loginViewFirst() {
  return {
    name: 'login-view-first',
    apply: clientBuild,
    enforce: 'post',
    generateBundle(_, bundle) {
      const chunks = Object.values(bundle).filter((c) => c.type === 'chunk')
      const entries = chunks.filter((c) => c.isEntry)
      if (entries.length !== 1 || !bundle['index.html']) {
        this.error(`expected index.html and one entry chunk, got ${Object.keys(bundle).sort().join(', ')}`)
      }
      // A chunk and every chunk it imports statically, loaded with it.
      const loadedWith = (name, found = new Set()) => {
        if (found.has(name)) return found
        found.add(name)
        bundle[name].imports.forEach((n) => loadedWith(n, found))
        return found
      }
      const root = path.resolve(import.meta.dirname)
      const at = (id) => path.relative(root, id.split('?')[0])
      const later = [...LOADED_LATER, ...USED_ONLY_LATER]
      for (const name of loadedWith(entries[0].fileName)) {
        const early = Object.keys(bundle[name].modules).map(at).filter((m) => later.includes(m))
        if (early.length > 0) this.error(`${name}, loaded by the first paint, holds ${early.join(', ')}`)
      }
      const chunkOf = (module) => chunks.find((c) => c.facadeModuleId && at(c.facadeModuleId) === module)
      for (const module of LOADED_LATER) {
        const own = chunkOf(module)
        if (!own?.isDynamicEntry) this.error(`${module} has no chunk of its own`)
        if (own.viteMetadata.importedCss.size === 0) this.error(`${module} has no style sheet of its own`)
      }
      for (const name of loadedWith(chunkOf('src/views/WorkOrderView.vue').fileName)) {
        const held = Object.keys(bundle[name].modules)
          .map(at)
          .filter((m) => WITH_THE_CHART.some((prefix) => m.startsWith(prefix)))
        if (held.length > 0) this.error(`${name}, loaded with the work-order view, holds ${held.join(', ')}`)
      }
    },
  }
}

// The npm packages whose code ends up in the built page, for the package's copyright file:
// written as JSON [{name, version, license, dir}] to $QELTO_UI_PACKAGES when that is set.
function bundledPackages() {
  return {
    name: 'bundled-packages',
    apply: clientBuild,
    generateBundle(_, bundle) {
      const out = process.env.QELTO_UI_PACKAGES
      if (!out) return
      const dirs = new Set()
      for (const chunk of Object.values(bundle)) {
        if (chunk.type !== 'chunk') continue
        for (const [id, info] of Object.entries(chunk.modules)) {
          const m = /^\0?(.*\/node_modules\/(?:@[^/]+\/)?[^/]+)\//.exec(id)
          if (m && info.renderedLength > 0) dirs.add(m[1])
        }
      }
      const found = [...dirs].map((dir) => {
        const pkg = JSON.parse(fs.readFileSync(path.join(dir, 'package.json'), 'utf8'))
        return { name: pkg.name, version: pkg.version, license: pkg.license, dir }
      })
      found.sort((a, b) => a.name.localeCompare(b.name))
      fs.writeFileSync(out, JSON.stringify(found, null, 2) + '\n')
    },
  }
}

export default defineConfig({
  base: '/',
  plugins: [
    vue(),
    Components({
      dts: false,
      resolvers: [ElementPlusResolver({ importStyle: testing ? false : 'css' })],
    }),
    loginViewFirst(),
    bundledPackages(),
  ],
  test: {
    environment: 'jsdom',
    include: ['tests/**/*.test.js'],
    // Only a hang should fail a test: on a busy machine the first mount of a view (importing its
    // components) alone can take more than the default 5 s.
    testTimeout: 60000,
    // Loaded by Node as it stands, Element Plus would get async-validator's CommonJS build,
    // whose default export is not the validator class: every form rule would hang.
    server: { deps: { inline: ['element-plus', 'async-validator'] } },
  },
})
