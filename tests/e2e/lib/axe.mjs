// Accessibility audit of the page in the real window with axe-core (the copy in ui/node_modules,
// pinned in ui/package.json): the script is put into the running page through WebDriver and
// axe.run checks the whole document as the user sees it once it has come to rest.

import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
const AXE = path.join(ROOT, 'ui/node_modules/axe-core/axe.min.js');

let source;
function axeSource() {
  if (source === undefined) {
    if (!fs.existsSync(AXE)) throw new Error(`${AXE} is missing: run npm ci in ui/`);
    source = fs.readFileSync(AXE, 'utf8');
  }
  return source;
}

export const SEVERE = ['serious', 'critical'];

// Runs axe on the page and answers its violations of impact serious or critical:
// [{ id, impact, help, nodes: [{ target, html, summary, colours }] }], `colours` being what the
// colour-contrast check measured ({ fg, bg, ratio, expected, fontSize, fontWeight }) where it
// measured something. The page keeps axe once it has it; a new page (a restart) gets it anew.
export async function audit(session, { timeoutMs = 60000 } = {}) {
  // Colours are measured once nothing moves: a dialog fading in, a button fading back from the
  // pointer would be seen halfway (the loading spinners turn for ever and are left alone).
  await session.waitFor(
    `return document.getAnimations().every((a) => a.playState !== 'running' ||
       a.effect?.getComputedTiming().iterations === Infinity)`,
    10000,
    'the page to come to rest',
  );
  await session.setScriptTimeout(timeoutMs);
  if (!(await session.execute('return typeof window.axe === "object"'))) {
    await session.execute(`${axeSource()}\nreturn null;`);
  }
  const answer = await session.executeAsync(
    `const done = arguments[arguments.length - 1];
     const severe = arguments[0];
     window.axe.run(document, { resultTypes: ['violations'] }).then(
       (r) => done({ violations: r.violations.filter((v) => severe.includes(v.impact)).map((v) => ({
         id: v.id,
         impact: v.impact,
         help: v.help,
         nodes: v.nodes.map((n) => {
           const data = [...n.any, ...n.all, ...n.none].map((c) => c.data).find((d) => d && d.contrastRatio !== undefined);
           return {
             target: n.target.join(' '),
             html: n.html.slice(0, 200),
             summary: n.failureSummary,
             colours: data ? { fg: data.fgColor, bg: data.bgColor, ratio: data.contrastRatio,
                               expected: data.expectedContrastRatio, fontSize: data.fontSize,
                               fontWeight: data.fontWeight } : null,
           };
         }),
       })) }),
       (e) => done({ error: String(e && e.stack || e) }));`,
    SEVERE,
  );
  if (answer.error) throw new Error(`axe.run failed: ${answer.error}`);
  return answer.violations;
}

// The violations as lines a failing assertion can show.
export function explain(violations) {
  return violations
    .map((v) =>
      [`${v.id} (${v.impact}): ${v.help}`, ...v.nodes.map((n) => {
        const colours = n.colours ? ` [${n.colours.fg} on ${n.colours.bg}: ${n.colours.ratio}:1, needs ${n.colours.expected}]` : '';
        return `  ${n.target}${colours}\n    ${n.html}\n    ${n.summary.replace(/\n/g, '\n    ')}`;
      })].join('\n'),
    )
    .join('\n');
}
