// The one place that knows how the native side is reached: the shell injects
// window.__QELTO__ into the application's own page before any of this code runs.
export async function invoke(cmd, args = {}, options) {
  return window.__QELTO__.invoke(cmd, args, options)
}

// Calls `handler` with the payload of every native event `name`, in the order the native side
// emitted them, until the returned function is called.
export function listen(name, handler) {
  return window.__QELTO__.listen(name, handler)
}
