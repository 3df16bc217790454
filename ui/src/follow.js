import { watch } from 'vue'

// What is left below the visible rows and still counts as being at the end: a fraction of a
// pixel stays over when the page is zoomed.
const SLACK_PX = 2

// WebKitGTK (2.50) scrolls an overflowing element on its scrolling thread with the scroll extent
// it was last told of, and it is told anew only when the page itself scrolls the element: text
// added while the user is scrolled up is out of reach of the wheel and the scroll bar (they stop
// where the text used to end), and the end, where following resumes, is never reached again.
// A programmatic scroll there and back by a pixel passes the new extent on without moving the
// text. Seen with a disabled text area and a plain scrolling block alike; it can go once the
// web view's own scrolling picks up the new extent (tests/e2e/batch-progress.test.mjs shows it).
function passNewExtentOn(el) {
  const top = el.scrollTop
  el.scrollTop = top > 0 ? top - 1 : top + 1
  el.scrollTop = top
}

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
      if (!el) return
      if (following) el.scrollTop = el.scrollHeight
      else passNewExtentOn(el)
    },
    { flush: 'post' },
  )
}
