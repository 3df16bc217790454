// Writes the package's copyright file: copyright.in (the project's own part) followed by one
// paragraph per npm package compiled into the page, with its copyright lines and licence, and
// the texts of those licences.
//
//   node copyright.mjs HEADER BUNDLED_PACKAGES_JSON SOURCE_ROOT OUTPUT

import fs from 'node:fs';
import path from 'node:path';

const [header, packagesFile, root, output] = process.argv.slice(2);

const MIT = `Permission is hereby granted, free of charge, to any person obtaining a copy
of this software and associated documentation files (the "Software"), to deal
in the Software without restriction, including without limitation the rights
to use, copy, modify, merge, publish, distribute, sublicense, and/or sell
copies of the Software, and to permit persons to whom the Software is
furnished to do so, subject to the following conditions:

The above copyright notice and this permission notice shall be included in
all copies or substantial portions of the Software.

THE SOFTWARE IS PROVIDED "AS IS", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR
IMPLIED, INCLUDING BUT NOT LIMITED TO THE WARRANTIES OF MERCHANTABILITY,
FITNESS FOR A PARTICULAR PURPOSE AND NONINFRINGEMENT. IN NO EVENT SHALL THE
AUTHORS OR COPYRIGHT HOLDERS BE LIABLE FOR ANY CLAIM, DAMAGES OR OTHER
LIABILITY, WHETHER IN AN ACTION OF CONTRACT, TORT OR OTHERWISE, ARISING FROM,
OUT OF OR IN CONNECTION WITH THE SOFTWARE OR THE USE OR OTHER DEALINGS IN
THE SOFTWARE.`;

const ISC = `Permission to use, copy, modify, and/or distribute this software for any
purpose with or without fee is hereby granted, provided that the above
copyright notice and this permission notice appear in all copies.

THE SOFTWARE IS PROVIDED "AS IS" AND THE AUTHOR DISCLAIMS ALL WARRANTIES
WITH REGARD TO THIS SOFTWARE INCLUDING ALL IMPLIED WARRANTIES OF
MERCHANTABILITY AND FITNESS. IN NO EVENT SHALL THE AUTHOR BE LIABLE FOR
ANY SPECIAL, DIRECT, INDIRECT, OR CONSEQUENTIAL DAMAGES OR ANY DAMAGES
WHATSOEVER RESULTING FROM LOSS OF USE, DATA OR PROFITS, WHETHER IN AN
ACTION OF CONTRACT, NEGLIGENCE OR OTHER TORTIOUS ACTION, ARISING OUT OF
OR IN CONNECTION WITH THE USE OR PERFORMANCE OF THIS SOFTWARE.`;

const BSD_CLAUSES = `Redistribution and use in source and binary forms, with or without
modification, are permitted provided that the following conditions are met:

1. Redistributions of source code must retain the above copyright notice,
   this list of conditions and the following disclaimer.

2. Redistributions in binary form must reproduce the above copyright notice,
   this list of conditions and the following disclaimer in the documentation
   and/or other materials provided with the distribution.
`;
const BSD_3 = `
3. Neither the name of the copyright holder nor the names of its
   contributors may be used to endorse or promote products derived from
   this software without specific prior written permission.
`;
const BSD_DISCLAIMER = `
THIS SOFTWARE IS PROVIDED BY THE COPYRIGHT HOLDERS AND CONTRIBUTORS "AS IS"
AND ANY EXPRESS OR IMPLIED WARRANTIES, INCLUDING, BUT NOT LIMITED TO, THE
IMPLIED WARRANTIES OF MERCHANTABILITY AND FITNESS FOR A PARTICULAR PURPOSE
ARE DISCLAIMED. IN NO EVENT SHALL THE COPYRIGHT HOLDER OR CONTRIBUTORS BE
LIABLE FOR ANY DIRECT, INDIRECT, INCIDENTAL, SPECIAL, EXEMPLARY, OR
CONSEQUENTIAL DAMAGES (INCLUDING, BUT NOT LIMITED TO, PROCUREMENT OF
SUBSTITUTE GOODS OR SERVICES; LOSS OF USE, DATA, OR PROFITS; OR BUSINESS
INTERRUPTION) HOWEVER CAUSED AND ON ANY THEORY OF LIABILITY, WHETHER IN
CONTRACT, STRICT LIABILITY, OR TORT (INCLUDING NEGLIGENCE OR OTHERWISE)
ARISING IN ANY WAY OUT OF THE USE OF THIS SOFTWARE, EVEN IF ADVISED OF THE
POSSIBILITY OF SUCH DAMAGE.`;

const TEXTS = {
  MIT,
  ISC,
  'BSD-2-Clause': BSD_CLAUSES + BSD_DISCLAIMER,
  'BSD-3-Clause': BSD_CLAUSES + BSD_3 + BSD_DISCLAIMER,
  'Apache-2.0': 'On Debian systems the full text of the Apache License 2.0 is in\n/usr/share/common-licenses/Apache-2.0.',
};

// A DEP-5 continuation: every line indented by one space, empty lines as " .".
const indent = (text) =>
  text
    .split('\n')
    .map((l) => (l.trim() === '' ? ' .' : ` ${l}`))
    .join('\n');

// The "Copyright ..." lines of a package's licence file, without the word and the (c).
function copyrights(pkg) {
  const file = fs.readdirSync(pkg.dir).find((n) => /^(licen[cs]e|copying)(\.md|\.txt)?$/i.test(n));
  const lines = file
    ? fs
        .readFileSync(path.join(pkg.dir, file), 'utf8')
        .split('\n')
        .filter((l) => /^\s*copyright\b(?!\s+(and related rights|holders?\b|notice|owners?\b))/i.test(l))
        .map((l) => l.trim().replace(/^copyright\s*(\(c\)|©)?\s*/i, ''))
    : [];
  if (lines.length === 0) throw new Error(`${pkg.name}: no copyright line in its licence file`);
  return lines;
}

const packages = JSON.parse(fs.readFileSync(packagesFile, 'utf8'));
const used = new Set();
let text = fs.readFileSync(header, 'utf8').replace(/\n*$/, '\n');
for (const pkg of packages) {
  if (!TEXTS[pkg.license]) {
    throw new Error(`${pkg.name} ${pkg.version}: no text for its licence "${pkg.license}" in copyright.mjs`);
  }
  used.add(pkg.license);
  text += `
Files: ${path.relative(root, pkg.dir)}/*
Copyright: ${copyrights(pkg).join('\n           ')}
License: ${pkg.license}
Comment: ${pkg.name} ${pkg.version}, compiled into the page
`;
}
for (const license of [...used].sort()) text += `\nLicense: ${license}\n${indent(TEXTS[license])}\n`;
fs.writeFileSync(output, text);
