// Builds the page into OUT: Vite's build of the page, then a server build of
// src/entry-server.js (into SERVER_OUT, not part of the page) that renders the view the window
// opens on into OUT/index.html. The window then paints the login view from the HTML alone,
// before the page's script has been fetched and run; src/main.js takes the markup over.
//
//   node prerender.mjs OUT SERVER_OUT
import fs from 'node:fs'
import path from 'node:path'
import { pathToFileURL } from 'node:url'
import { build } from 'vite'

const [out, serverOut] = process.argv.slice(2).map((p) => p && path.resolve(p))
if (!out || !serverOut) {
  console.error('usage: node prerender.mjs OUT SERVER_OUT')
  process.exit(2)
}
process.env.NODE_ENV = 'production'
const root = import.meta.dirname
const logLevel = 'warn'

await build({ root, logLevel, build: { outDir: out, emptyOutDir: true } })
await build({
  root,
  logLevel,
  // Everything in the one file, so that Node runs it from the build tree without node_modules.
  ssr: { noExternal: true },
  build: { ssr: 'src/entry-server.js', outDir: serverOut, emptyOutDir: true, copyPublicDir: false, minify: false },
})

const { renderPage } = await import(pathToFileURL(path.join(serverOut, 'entry-server.js')).href)
const markup = await renderPage('/')
const index = path.join(out, 'index.html')
const page = fs.readFileSync(index, 'utf8')
const EMPTY = '<div id="app"></div>'
const entry = /^ *<script type="module" crossorigin src="([^"]+)"><\/script>\n/m.exec(page)
if (!page.includes(EMPTY) || !entry || !markup.includes('login-card')) {
  console.error(`prerender: expected ${EMPTY} and one entry script in ${index}, and the login view in the markup`)
  process.exit(1)
}
// The elements as the window's own rendering makes them: the server renderer writes a DOM
// property that Element Plus sets (the button's ariaDisabled) as an attribute of that name, where
// in the window the property stands for aria-disabled; and it writes empty styles that the
// window leaves out.
const html = markup.replace(/(?<=<[^>]*\s)aria([a-z]+)(?==)/g, 'aria-$1').replaceAll(' style=""', '')
// A module script named in the page holds back its load event, and WebKit paints nothing before
// that; one imported at the load event may still come before the first frame. So the script is
// imported after the first frame of the loaded page (or a moment after the load event, when the
// window is not shown and draws no frame): the markup is painted first, the script's fetch and
// run come after.
const loader = `    <script>
      addEventListener('load', () => {
        let started = false
        const start = () => started || ((started = true), import('${entry[1]}'))
        requestAnimationFrame(() => setTimeout(start))
        setTimeout(start, 200)
      })
    </script>
`
fs.writeFileSync(
  index,
  page
    .replace(entry[0], '')
    .replace(EMPTY, () => `<div id="app">${html}</div>`)
    .replace('  </body>', () => `${loader}  </body>`),
)
