// The days of a listing and how many work orders each holds, for the work-order view's chart.
// Days are calendar dates "YYYY-MM-DD" on the Asia/Shanghai wall clock, as the store keeps them.

const DAY_MS = 24 * 60 * 60 * 1000
// Shanghai has kept UTC+8 all year since 1991.
const SHANGHAI_OFFSET_MS = 8 * 60 * 60 * 1000

const asUtc = (day) => Date.parse(`${day}T00:00:00Z`)
const dayOf = (ms) => new Date(ms).toISOString().slice(0, 10)

// Today in Asia/Shanghai, whatever the machine's own time zone.
export function shanghaiToday(now = new Date()) {
  return dayOf(now.getTime() + SHANGHAI_OFFSET_MS)
}

// The day `count` days after `day` (before it when negative).
export function addDays(day, count) {
  return dayOf(asUtc(day) + count * DAY_MS)
}

// The first and last day a range lists: today alone, the whole month of today, or the chosen
// days [from, to].
export function periodOf(range, custom, today) {
  if (range === 'custom') return { from: custom[0], to: custom[1] }
  if (range === 'month') {
    const first = `${today.slice(0, 8)}01`
    const [year, month] = first.split('-').map(Number)
    // Day 0 of the next month is the last of this one.
    return { from: first, to: dayOf(Date.UTC(year, month, 0)) }
  }
  return { from: today, to: today }
}

// One entry per day of the period, from `from` to `to`, days without work orders included:
// { day, created, fedBack, closed }. An order counts on the day of its "time"
// ("YYYY-MM-DD HH:MM:SS"); orders without one, or outside the period, are left out.
export function dailyCounts(orders, { from, to }) {
  const days = []
  const at = new Map()
  for (let ms = asUtc(from), end = asUtc(to); ms <= end; ms += DAY_MS) {
    const entry = { day: dayOf(ms), created: 0, fedBack: 0, closed: 0 }
    at.set(entry.day, entry)
    days.push(entry)
  }
  for (const o of orders) {
    const entry = typeof o.time === 'string' ? at.get(o.time.slice(0, 10)) : undefined
    if (!entry) continue
    entry.created += 1
    if (o.isfeedback === 1) entry.fedBack += 1
    if (o.isclose === 1) entry.closed += 1
  }
  return days
}
