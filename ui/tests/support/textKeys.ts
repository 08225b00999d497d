/** Every English text the page's code passes to its translation functions, read from the sources. */
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';

const STRING = String.raw`'((?:[^'\\]|\\.)*)'|"((?:[^"\\]|\\.)*)"`;
// t('…'), msg('…'), translate(x, '…') and the two keys of counted(n, '…', '…').
const CALLS = [
  new RegExp(String.raw`\b(?:t|msg)\(\s*(?:${STRING})`, 'g'),
  new RegExp(String.raw`\btranslate\([^,()]+,\s*(?:${STRING})`, 'g'),
  new RegExp(String.raw`\bcounted\([^,()]+,\s*(?:${STRING})\s*,\s*(?:${STRING})`, 'g'),
];
// Where t is imported as translate (beside the hook's t), translate('…').
const ALIASED = new RegExp(String.raw`\btranslate\(\s*(?:${STRING})`, 'g');

function files(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return files(path);
    return /\.tsx?$/.test(name) ? [path] : [];
  });
}

function unescape(text: string): string {
  return text.replace(/\\(.)/g, '$1');
}

export function usedTextKeys(sourceDir: string): Map<string, string> {
  const keys = new Map<string, string>();
  for (const file of files(sourceDir)) {
    const source = readFileSync(file, 'utf8');
    const patterns = /\bt as translate\b/.test(source) ? [...CALLS, ALIASED] : CALLS;
    for (const pattern of patterns) {
      for (const match of source.matchAll(pattern)) {
        for (const group of match.slice(1)) if (group !== undefined) keys.set(unescape(group), file);
      }
    }
  }
  return keys;
}
