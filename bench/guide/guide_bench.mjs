/**
 * Parse time of both user guides and search latency per keystroke over the whole guide.
 * Run from the repository root after `npm ci` in ui/: node bench/guide/guide_bench.mjs
 */
import { readFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { performance } from 'node:perf_hooks';
import { stdout } from 'node:process';
import { runnerImport } from '../../ui/node_modules/vite/dist/node/index.js';

const UI = resolve(import.meta.dirname, '..', '..', 'ui');
const { module: markdown } = await runnerImport(join(UI, 'src', 'guide', 'markdown.ts'));
const { module: search } = await runnerImport(join(UI, 'src', 'guide', 'search.ts'));
const { module: i18n } = await runnerImport(join(UI, 'src', 'i18n', 'translate.ts'));

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const quantile = (values, q) => [...values].sort((a, b) => a - b)[Math.min(values.length - 1, Math.floor(values.length * q))];
const ms = (value) => `${value.toFixed(3)} ms`;

for (const language of ['en', 'vi']) {
  const text = readFileSync(join(UI, 'src', 'guide', 'content', `${language}.md`), 'utf8');
  const parses = [];
  let guide;
  for (let run = 0; run < 200; run += 1) {
    const started = performance.now();
    guide = markdown.parseGuide(text, { 'server-images': run % 2 === 1 });
    parses.push(performance.now() - started);
  }
  const translate = (label, values) => i18n.translate(language, label, values);
  const queries = language === 'vi' ? ['dong bo thu muc', 'sao luu ma hoa', 'tệp khóa', 'khoi phuc'] : ['folder sync', 'encrypted backup', 'key file', 'restore'];
  const keystrokes = [];
  for (let round = 0; round < 20; round += 1)
    for (const query of queries)
      for (let end = 1; end <= query.length; end += 1) {
        const started = performance.now();
        search.searchGuide(guide, query.slice(0, end), translate);
        keystrokes.push(performance.now() - started);
      }
  stdout.write(
    `${language}: ${Buffer.byteLength(text)} bytes, ${markdown.guideSections(guide).length} sections; ` +
      `parse median ${ms(median(parses))}, p95 ${ms(quantile(parses, 0.95))}; ` +
      `search per keystroke median ${ms(median(keystrokes))}, p95 ${ms(quantile(keystrokes, 0.95))}, max ${ms(Math.max(...keystrokes))} (${keystrokes.length} keystrokes)\n`,
  );
}
