import type { Block, Guide, GuideSection, Inline } from './markdown';
import { guideSections } from './markdown';

/** Translates an interface label with its values into the reader's language. */
export type Translate = (text: string, values?: Record<string, string>) => string;

export interface GuideHit {
  section: GuideSection;
  snippet: string;
  score: number;
}

/** Lower case without accents, "đ" as "d": "Đồng bộ" and "dong bo" compare equal. */
export function normalizeText(text: string): string {
  return text.toLowerCase().normalize('NFD').replace(/[\u0300-\u036f]/g, '').replace(/đ/g, 'd');
}

export function inlineText(content: Inline[], translate: Translate): string {
  return content
    .map((part) => {
      switch (part.type) {
        case 'text':
        case 'code':
          return part.text;
        case 'strong':
        case 'em':
        case 'link':
          return inlineText(part.children, translate);
        case 'ui':
          return translate(part.text, part.values);
        case 'keys':
          return part.keys.join('+');
      }
    })
    .join('');
}

function blockText(block: Block, translate: Translate): string {
  switch (block.type) {
    case 'paragraph':
    case 'heading':
      return inlineText(block.content, translate);
    case 'code':
      return block.text;
    case 'image':
      return block.caption;
    case 'callout':
      return blocksText(block.blocks, translate);
    case 'table':
      return [block.header, ...block.rows].map((row) => row.map((cell) => inlineText(cell, translate)).join(' ')).join('\n');
    case 'list':
      return block.items.map((item) => blocksText(item, translate)).join('\n');
  }
}

function blocksText(blocks: Block[], translate: Translate): string {
  return blocks.map((block) => blockText(block, translate)).join('\n');
}

/** A section's text as the reader sees it, white space collapsed. */
export function sectionText(section: GuideSection, translate: Translate): string {
  return blocksText(section.blocks, translate).replace(/\s+/g, ' ').trim();
}

// Decomposing keeps the length of a text of precomposed letters only when each maps to one letter;
// the snippet is cut from the normalised text's positions, so both are kept per character.
function normalizedWithMap(text: string): { normalized: string; origin: number[] } {
  let normalized = '';
  const origin: number[] = [];
  for (let i = 0; i < text.length; i += 1) {
    const piece = normalizeText(text[i]!);
    normalized += piece;
    for (let k = 0; k < piece.length; k += 1) origin.push(i);
  }
  return { normalized, origin };
}

/** The sections that hold every word of the query, best title matches first. */
export function searchGuide(guide: Guide, query: string, translate: Translate, limit = 30): GuideHit[] {
  const terms = normalizeText(query).split(/\s+/).filter(Boolean);
  if (!terms.length) return [];
  const hits: GuideHit[] = [];
  for (const section of guideSections(guide)) {
    const title = normalizeText(section.title);
    const text = sectionText(section, translate);
    const { normalized, origin } = normalizedWithMap(text);
    if (!terms.every((term) => title.includes(term) || normalized.includes(term))) continue;
    const at = normalized.indexOf(terms[0]!);
    let snippet = '';
    if (at >= 0) {
      const from = origin[Math.max(0, at - 40)] ?? 0;
      const end = origin[at + 90] ?? text.length;
      snippet = text.slice(from, end).trim();
      if (from > 0) snippet = `…${snippet}`;
      if (end < text.length) snippet = `${snippet}…`;
    }
    hits.push({ section, snippet, score: terms.filter((term) => title.includes(term)).length });
  }
  // Sorting is stable, so sections of equal score keep the guide's order.
  return hits.sort((a, b) => b.score - a.score).slice(0, limit);
}
