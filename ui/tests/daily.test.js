import { describe, expect, it } from 'vitest'
import { addDays, dailyCounts, periodOf, shanghaiToday } from '../src/daily.js'

const at = (time, isfeedback = 0, isclose = 0) => ({ gdid: time, time, isfeedback, isclose })

// Each day as [day, created, fedBack, closed].
const rows = (days) => days.map((d) => [d.day, d.created, d.fedBack, d.closed])

describe('dailyCounts', () => {
  it.each([
    [
      'one day: each order counted once, fed back and closed among them',
      [at('2025-03-05 00:00:00', 1, 1), at('2025-03-05 12:30:00', 1), at('2025-03-05 23:59:59')],
      { from: '2025-03-05', to: '2025-03-05' },
      [['2025-03-05', 3, 2, 1]],
    ],
    [
      'across the end of a year, the day without orders included',
      [at('2025-01-02 08:00:00', 0, 1), at('2024-12-30 09:00:00', 1), at('2024-12-30 10:00:00'), at('2024-12-31 23:59:59', 1, 1)],
      { from: '2024-12-30', to: '2025-01-02' },
      [
        ['2024-12-30', 2, 1, 0],
        ['2024-12-31', 1, 1, 1],
        ['2025-01-01', 0, 0, 0],
        ['2025-01-02', 1, 0, 1],
      ],
    ],
    [
      'across the end of February in a leap year',
      [at('2024-02-29 10:00:00'), at('2024-03-01 00:00:00', 1)],
      { from: '2024-02-28', to: '2024-03-01' },
      [
        ['2024-02-28', 0, 0, 0],
        ['2024-02-29', 1, 0, 0],
        ['2024-03-01', 1, 1, 0],
      ],
    ],
    [
      'across the end of February in a common year',
      [at('2023-03-01 10:00:00')],
      { from: '2023-02-27', to: '2023-03-01' },
      [
        ['2023-02-27', 0, 0, 0],
        ['2023-02-28', 0, 0, 0],
        ['2023-03-01', 1, 0, 0],
      ],
    ],
    [
      'orders outside the days, and orders without a time, left out',
      [at('2025-05-31 23:59:59'), at('2025-06-02 00:00:00'), { gdid: 'X', time: null, isfeedback: 1, isclose: 1 }, { gdid: 'Y' }, at('2025-06-01 07:00:00')],
      { from: '2025-06-01', to: '2025-06-01' },
      [['2025-06-01', 1, 0, 0]],
    ],
    [
      'no orders: every day, at zero',
      [],
      { from: '2025-02-27', to: '2025-03-02' },
      [
        ['2025-02-27', 0, 0, 0],
        ['2025-02-28', 0, 0, 0],
        ['2025-03-01', 0, 0, 0],
        ['2025-03-02', 0, 0, 0],
      ],
    ],
  ])('%s', (_, orders, period, expected) => {
    expect(rows(dailyCounts(orders, period))).toEqual(expected)
  })

  it('takes every day of a whole month', () => {
    const days = dailyCounts([at('2025-01-31 12:00:00')], periodOf('month', null, '2025-01-15'))
    expect(days.length).toBe(31)
    expect(rows([days[0], days[30]])).toEqual([
      ['2025-01-01', 0, 0, 0],
      ['2025-01-31', 1, 0, 0],
    ])
  })
})

describe('the days of a range', () => {
  it.each([
    ['today', null, '2025-03-05', { from: '2025-03-05', to: '2025-03-05' }],
    ['month', null, '2025-03-05', { from: '2025-03-01', to: '2025-03-31' }],
    ['month', null, '2024-02-29', { from: '2024-02-01', to: '2024-02-29' }],
    ['month', null, '2023-02-01', { from: '2023-02-01', to: '2023-02-28' }],
    ['month', null, '2024-04-30', { from: '2024-04-01', to: '2024-04-30' }],
    ['month', null, '2024-12-31', { from: '2024-12-01', to: '2024-12-31' }],
    ['custom', ['2024-12-30', '2025-01-02'], '2025-03-05', { from: '2024-12-30', to: '2025-01-02' }],
  ])('%s %j on %s', (range, custom, today, expected) => {
    expect(periodOf(range, custom, today)).toEqual(expected)
  })

  it.each([
    ['2024-12-31T15:59:59Z', '2024-12-31'],
    ['2024-12-31T16:00:00Z', '2025-01-01'],
    ['2025-02-28T16:00:00Z', '2025-03-01'],
  ])('Shanghai\'s day at %s is %s', (instant, day) => {
    expect(shanghaiToday(new Date(instant))).toBe(day)
  })

  it.each([
    ['2025-01-03', -6, '2024-12-28'],
    ['2024-03-01', -1, '2024-02-29'],
    ['2023-03-01', -1, '2023-02-28'],
    ['2024-12-31', 1, '2025-01-01'],
  ])('%s %i days is %s', (day, count, expected) => {
    expect(addDays(day, count)).toBe(expected)
  })
})
