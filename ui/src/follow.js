import { watch } from 'vue'

// What is left below the visible rows and still counts as being at the end: a fraction of a
// pixel stays over when the page is zoomed.
const SLACK_PX = 2

// Keeps the scrollable element that `target()` answers scrolled to its end whenever `source`
// changes, unless the user has scrolled it away from the end: it then stays where they put it
// until they scroll back to the end.
export function useFollowEnd(target, source) {
  let following = true

  function onScroll(event) {
    const el = event.target
    following = el.scrollHeight - el.scrollTop - el.clientHeight <= SLACK_PX
  }

  watch(
    target,
    (el, old) => {
      old?.removeEventListener('scroll', onScroll)
      el?.addEventListener('scroll', onScroll, { passive: true })
    },
    { immediate: true },
  )

  // After the change is rendered, when the element's new height is known.
  watch(
    source,
    () => {
      const el = target()
      if (el && following) el.scrollTop = el.scrollHeight
    },
    { flush: 'post' },
  )
}
