import { afterEach, describe, expect, it } from 'vitest'
import { followColorScheme } from '../src/theme.js'
import { desktopStyle } from './support.js'

const isDark = () => document.documentElement.classList.contains('dark')

describe('dark style', () => {
  let stop
  afterEach(() => {
    stop?.()
    document.documentElement.className = ''
  })

  it.each([
    [true, true],
    [false, false],
  ])('a desktop preferring dark: %s starts with html.dark: %s', (dark, expected) => {
    // A class left over from before must not outlive a light desktop either.
    document.documentElement.className = expected ? '' : 'dark'
    const desktop = desktopStyle(dark)
    stop = followColorScheme({ matchMedia: desktop.matchMedia, document })
    expect(isDark()).toBe(expected)
  })

  it('follows the desktop switching both ways, other classes kept, until stopped', () => {
    document.documentElement.className = 'other'
    const desktop = desktopStyle(false)
    stop = followColorScheme({ matchMedia: desktop.matchMedia, document })
    desktop.prefer(true)
    expect(document.documentElement.className).toBe('other dark')
    desktop.prefer(false)
    expect(document.documentElement.className).toBe('other')
    desktop.prefer(true)
    stop()
    desktop.prefer(false)
    expect(isDark()).toBe(true)
  })
})
