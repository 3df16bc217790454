import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'
import Components from 'unplugin-vue-components/vite'
import { ElementPlusResolver } from 'unplugin-vue-components/resolvers'

// Under Vitest the component styles are left out: Node cannot load the CSS files that the
// resolver's style imports point at.
const testing = Boolean(process.env.VITEST)

// The native side carries a fixed set of files: one script and one style sheet under /assets/.
// Rollup only splits at dynamic imports, and the page has none (routes import their views
// statically). output.inlineDynamicImports would also guarantee one script, but with it Rollup
// keeps every Element Plus component (345 KB gzipped instead of 128 KB), so the build checks
// the result instead.
function singleScriptAndStyle() {
  return {
    name: 'single-script-and-style',
    apply: 'build',
    enforce: 'post',
    writeBundle(_, bundle) {
      const files = Object.values(bundle)
      const scripts = files.filter((f) => f.type === 'chunk')
      const styles = files.filter((f) => f.type === 'asset' && f.fileName.endsWith('.css'))
      if (scripts.length !== 1 || styles.length !== 1) {
        this.error(
          `expected one script and one style sheet, got ${files.map((f) => f.fileName).join(', ')}`,
        )
      }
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
  ],
  build: {
    cssCodeSplit: false,
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 1024,
  },
  test: {
    environment: 'jsdom',
    include: ['tests/**/*.test.js'],
    // Loaded by Node as it stands, Element Plus would get async-validator's CommonJS build,
    // whose default export is not the validator class: every form rule would hang.
    server: { deps: { inline: ['element-plus', 'async-validator'] } },
  },
})
