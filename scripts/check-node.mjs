// Checks a Node.js version against the "engines.node" ranges that the page's npm packages
// declare in ui/package-lock.json (all of them: the build and the test tools too).
//
//   node scripts/check-node.mjs [--version vX.Y.Z] [--lockfile PATH]
//       exit 0 when the version (default: this Node.js) meets every range, else 1 with one line
//       that names the packages whose ranges it misses
//   node scripts/check-node.mjs --describe [--lockfile PATH]
//       prints the versions that meet every range, e.g. "^20.19.0 || ^22.13.0 || >=24.0.0"
//
// Runs on old Node.js releases too (Debian 12 ships 18; anything from 14 on will do).

import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';


function parseVersion(text) {
  const m = /^v?(\d+)(?:\.(\d+|[xX*]))?(?:\.(\d+|[xX*]))?(?:[-+].*)?$/.exec(text);
  if (!m) return null;
  const part = (s) => (s === undefined || /^[xX*]$/.test(s) ? null : Number(s));
  return [Number(m[1]), part(m[2]), part(m[3])];
}

function compare(a, b) {
  for (let i = 0; i < 3; ++i) {
    if (a[i] !== b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

// A partial version [M, m|null, p|null] as the half-open interval [low, high) it stands for.
function span(v) {
  const [M, m, p] = v;
  if (m === null) return [[M, 0, 0], [M + 1, 0, 0]];
  if (p === null) return [[M, m, 0], [M, m + 1, 0]];
  return [[M, m, p], [M, m, p + 1]];
}

// One comparator ("^20.19.0", ">=14", "20", "*") as a list of [op, version] bounds.
function comparator(text) {
  if (text === '' || text === '*' || /^[xX]$/.test(text)) return [];
  const m = /^(>=|<=|>|<|=|\^|~>?)?(.*)$/.exec(text);
  const op = m[1] || '=';
  const v = parseVersion(m[2]);
  if (!v) throw new Error(`unreadable version range part "${text}"`);
  const [low, high] = span(v);
  const [M, mi, p] = [v[0], v[1] === null ? 0 : v[1], v[2] === null ? 0 : v[2]];
  switch (op) {
    case '=':
      return [['>=', low], ['<', high]];
    case '>=':
      return [['>=', low]];
    case '>':
      return [['>=', high]];
    case '<':
      return [['<', low]];
    case '<=':
      return [['<', high]];
    case '^': {
      let upper;
      if (M > 0 || v[1] === null) upper = [M + 1, 0, 0];
      else if (mi > 0 || v[2] === null) upper = [0, mi + 1, 0];
      else upper = [0, 0, p + 1];
      return [['>=', low], ['<', upper]];
    }
    default: // ~ and ~>
      return [['>=', low], ['<', v[1] === null ? [M + 1, 0, 0] : [M, mi + 1, 0]]];
  }
}

// A range as a list of alternatives, each a list of bounds that must all hold.
export function parseRange(range) {
  return range.split('||').map((alt) => {
    const text = alt.trim().replace(/(>=|<=|>|<|=|\^|~>?)\s+/g, '$1');
    const hyphen = /^(\S+)\s+-\s+(\S+)$/.exec(text);
    if (hyphen) {
      return [['>=', span(parseVersion(hyphen[1]))[0]], ['<', span(parseVersion(hyphen[2]))[1]]];
    }
    return text.split(/\s+/).flatMap(comparator);
  });
}

const matches = (v, alternatives) =>
  alternatives.some((bounds) =>
    bounds.every(([op, b]) => (op === '>=' ? compare(v, b) >= 0 : compare(v, b) < 0)),
  );

export function satisfies(version, range) {
  return matches(parseVersion(version).map((x) => (x === null ? 0 : x)), parseRange(range));
}

// The "engines.node" range of every package in the lockfile: [{name, version, range, direct}],
// direct when the page's package.json names the package itself.
export function declaredRanges(lockfile) {
  const lock = JSON.parse(fs.readFileSync(lockfile, 'utf8'));
  const root = (lock.packages || {})[''] || {};
  const direct = { ...root.dependencies, ...root.devDependencies };
  const found = [];
  for (const key of Object.keys(lock.packages || {})) {
    const pkg = lock.packages[key];
    const range = pkg.engines && pkg.engines.node;
    if (key === '' || typeof range !== 'string') continue;
    const name = key.replace(/^.*node_modules\//, '');
    found.push({ name, version: pkg.version, range, direct: key === `node_modules/${name}` && name in direct });
  }
  return found;
}

// The versions that meet every range, major by major, as one range:
// "^20.19.0 || ^22.13.0 || >=24.0.0".
export function describe(ranges) {
  const parsed = ranges.map((r) => parseRange(r.range));
  const ok = (v) => parsed.every((alternatives) => matches(v, alternatives));
  const LAST = 60;
  const parts = [];
  for (let M = 0; M <= LAST; ++M) {
    let first = null;
    for (let m = 0; m < 100 && first === null; ++m) {
      for (let p = 0; p < 30 && first === null; ++p) if (ok([M, m, p])) first = `${M}.${m}.${p}`;
    }
    if (first === null) continue;
    let later = 0;
    while (M + later < LAST && ok([M + later + 1, 0, 0])) ++later;
    if (M + later === LAST) {
      parts.push(`>=${first}`);
      break;
    }
    parts.push(`^${first}`);
  }
  return parts.length === 0 ? '(no Node.js release)' : parts.join(' || ');
}

function main(argv) {
  const here = path.dirname(fileURLToPath(import.meta.url));
  let lockfile = path.join(here, '..', 'ui', 'package-lock.json');
  let version = process.version;
  let describeOnly = false;
  for (let i = 0; i < argv.length; ++i) {
    if (argv[i] === '--lockfile') lockfile = argv[++i];
    else if (argv[i] === '--version') version = argv[++i];
    else if (argv[i] === '--describe') describeOnly = true;
    else throw new Error(`unknown argument ${argv[i]}`);
  }
  const ranges = declaredRanges(lockfile);
  if (describeOnly) {
    console.log(describe(ranges));
    return 0;
  }
  const missed = ranges.filter((r) => !satisfies(version, r.range));
  if (missed.length === 0) return 0;
  // One example, a package the page names itself where there is one.
  const example = missed.find((r) => r.direct) || missed[0];
  console.log(
    `Node.js ${version} does not meet what the page's tools need (${describe(ranges)}); ` +
      `e.g. ${example.name} ${example.version} declares ${example.range}`,
  );
  return 1;
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  try {
    process.exitCode = main(process.argv.slice(2));
  } catch (e) {
    console.log(`check-node: ${e.message}`);
    process.exitCode = 2;
  }
}
