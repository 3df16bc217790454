// The desktop entry of the installed program, read as a desktop environment reads it.
import fs from 'node:fs';
import path from 'node:path';

// The keys of the [Desktop Entry] group.
export function desktopEntry(file) {
  const keys = {};
  let group = '';
  for (const line of fs.readFileSync(file, 'utf8').split('\n')) {
    const g = /^\[(.*)\]$/.exec(line);
    if (g) group = g[1];
    const kv = /^([A-Za-z0-9-]+(?:\[[^\]]+\])?)\s*=\s*(.*)$/.exec(line);
    if (kv && group === 'Desktop Entry') keys[kv[1]] = kv[2];
  }
  return keys;
}

// An Exec value as argv: quoted arguments kept together, field codes (%f, %U, ...) dropped.
export function execArgv(value) {
  const argv = [];
  for (const m of value.matchAll(/"((?:[^"\\]|\\.)*)"|(\S+)/g)) {
    const word = m[1] !== undefined ? m[1].replace(/\\(.)/g, '$1') : m[2];
    if (!/^%[fFuUdDnNickvm]$/.test(word)) argv.push(word.replace(/%%/g, '%'));
  }
  return argv;
}

export const which = (name) =>
  process.env.PATH.split(':')
    .map((d) => path.join(d, name))
    .find((p) => fs.existsSync(p) && fs.statSync(p).isFile());
