import { onScopeDispose } from 'vue'

// Whether a key event is the shortcut `spec`: "F5", "Ctrl+R" (letters either case; no other
// modifier held).
export function matches(event, spec) {
  const parts = spec.split('+')
  const key = parts.pop()
  const ctrl = parts.includes('Ctrl')
  if (event.ctrlKey !== ctrl || event.altKey || event.metaKey) return false
  return event.key.length === 1 ? event.key.toLowerCase() === key.toLowerCase() : event.key === key
}

// Runs `shortcuts[spec]` for a key pressed anywhere in the page while the calling component
// lives; the key then does nothing else.
export function useShortcuts(shortcuts) {
  const onKey = (event) => {
    const spec = Object.keys(shortcuts).find((s) => matches(event, s))
    if (!spec) return
    event.preventDefault()
    shortcuts[spec]()
  }
  window.addEventListener('keydown', onKey)
  onScopeDispose(() => window.removeEventListener('keydown', onKey))
}
