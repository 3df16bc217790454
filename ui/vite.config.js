import fs from 'node:fs'
import path from 'node:path'
import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'
import Components from 'unplugin-vue-components/vite'
import { ElementPlusResolver } from 'unplugin-vue-components/resolvers'

// Under Vitest the component styles are left out: Node cannot load the CSS files that the
// resolver's style imports point at.
const testing = Boolean(process.env.VITEST)

// The native side carries a fixed set of files: the skeleton, one script and one style sheet
// under /assets/, and the two images of public/. Rollup only splits at dynamic imports, and the
// page has none (routes import their views statically). output.inlineDynamicImports would also
// force one script, but with it Rollup keeps every Element Plus component (345 KB gzipped
// instead of 128 KB), so the build checks its result instead.
function singleScriptAndStyle() {
  return {
    name: 'single-script-and-style',
    apply: 'build',
    enforce: 'post',
    writeBundle(_, bundle) {
      const names = Object.keys(bundle).sort()
      const scripts = names.filter((n) => /^assets\/[^/]+\.js$/.test(n))
      const styles = names.filter((n) => /^assets\/[^/]+\.css$/.test(n))
      if (names.length !== 3 || scripts.length !== 1 || styles.length !== 1) {
        this.error(`expected index.html, one script and one style sheet, got ${names.join(', ')}`)
      }
    },
  }
}

// The npm packages whose code ends up in the built page, for the package's copyright file:
// written as JSON [{name, version, license, dir}] to $QELTO_UI_PACKAGES when that is set.
function bundledPackages() {
  return {
    name: 'bundled-packages',
    apply: 'build',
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
    singleScriptAndStyle(),
    bundledPackages(),
  ],
  build: {
    cssCodeSplit: false,
  },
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
