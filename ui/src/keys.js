import { onScopeDispose } from 'vue'

// Whether a key event is `combo`: "F5", "Ctrl+R" (Ctrl as given, Alt and Meta not held; Shift
// is free, so a letter matches in either case).
export function matches(event, combo) {
  const parts = combo.split('+')
  const key = parts.pop()
  const ctrl = parts.includes('Ctrl')
  if (event.ctrlKey !== ctrl || event.altKey || event.metaKey) return false
  return event.key.length === 1 ? event.key.toLowerCase() === key.toLowerCase() : event.key === key
}

// Runs `shortcuts[combo]` for a key pressed anywhere in the page while the calling component
// lives; the key then does nothing else.
export function useShortcuts(shortcuts) {
  const onKey = (event) => {
    const combo = Object.keys(shortcuts).find((c) => matches(event, c))
    if (!combo) return
    event.preventDefault()
    shortcuts[combo]()
  }
  window.addEventListener('keydown', onKey)
  onScopeDispose(() => window.removeEventListener('keydown', onKey))
}
