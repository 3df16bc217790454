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

const atEnd = (el) => el.scrollHeight - el.scrollTop - el.clientHeight <= SLACK_PX

// Keeps the scrollable element that `target()` answers scrolled to its end whenever `source`
// changes, unless the user has scrolled it away from the end: it then stays where they put it
// until they scroll back to the end. Where the element was is read just before each change is
// rendered, not from scroll events: the page hears of a scroll only at its next rendering step,
// and a line added in between would be taken for one added while scrolled up.
export function useFollowEnd(target, source) {
  let wasAtEnd = true

  watch(
    source,
    () => {
      const el = target()
      wasAtEnd = !el || atEnd(el)
    },
    { flush: 'pre' },
  )

  // After the change is rendered, when the element's new height is known.
  watch(
    source,
    () => {
      const el = target()
      if (!el) return
      if (wasAtEnd) el.scrollTop = el.scrollHeight
      else passNewExtentOn(el)
    },
    { flush: 'post' },
  )
}
