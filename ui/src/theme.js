// The page follows the desktop's light or dark style: Element Plus's dark variables
// (element-plus/theme-chalk/dark/css-vars.css) and the page's own apply under html.dark, which is
// kept in step with prefers-color-scheme, also when the desktop switches while the window is open.
export const DARK_QUERY = '(prefers-color-scheme: dark)'

// Answers the function that stops following.
export function followColorScheme(win = window) {
  const query = win.matchMedia(DARK_QUERY)
  const apply = () => win.document.documentElement.classList.toggle('dark', query.matches)
  apply()
  query.addEventListener('change', apply)
  return () => query.removeEventListener('change', apply)
}
