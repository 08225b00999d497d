/** The embedded guides, the places that open them and the tour's element marks fit together. */
import { existsSync, readdirSync, readFileSync, statSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { describe, expect, it } from 'vitest';
import { GUIDE_TEXTS } from '../src/guide/content';
import { guideSections, parseGuide, type Block, type Guide, type Inline } from '../src/guide/markdown';
import { VI } from '../src/i18n/dictionary';
import { TOUR_TEXTS } from '../src/tour/texts';
import { TOURS } from '../src/tour/tours';

const LANGUAGES = ['en', 'vi'] as const;
const SRC = resolve(__dirname, '../src');
const PUBLIC = resolve(__dirname, '../public');

function sourceFiles(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? sourceFiles(path) : /\.tsx?$/.test(name) ? [path] : [];
  });
}
const SOURCES = sourceFiles(SRC).map((path) => readFileSync(path, 'utf8'));

function inlines(content: Inline[]): Inline[] {
  return content.flatMap((part) => ('children' in part ? [part, ...inlines(part.children)] : [part]));
}
function walk(blocks: Block[]): { images: string[]; inline: Inline[] } {
  const images: string[] = [];
  const inline: Inline[] = [];
  for (const block of blocks) {
    if (block.type === 'image') images.push(block.name);
    if (block.type === 'paragraph' || block.type === 'heading') inline.push(...inlines(block.content));
    if (block.type === 'table') [block.header, ...block.rows].flat().forEach((cell) => inline.push(...inlines(cell)));
    const inner = block.type === 'callout' ? [block.blocks] : block.type === 'list' ? block.items : [];
    for (const child of inner) {
      const found = walk(child);
      images.push(...found.images);
      inline.push(...found.inline);
    }
  }
  return { images, inline };
}
const contentsOf = (guide: Guide) => walk(guideSections(guide).flatMap((section) => section.blocks));

// Every section of this build (server images off), numbered, in order.
const OUTLINE = `
1.1 about, 1.2 install, 1.3 connect, 1.4 profiles, 1.5 main-window, 1.6 language-theme,
2.1 account, 2.2 shared, 2.3 account-files, 2.4 roles, 2.5 account-share,
3.1 home, 3.2 buckets, 3.3 folders, 3.4 search, 3.5 favorites-recent,
4.1 upload, 4.2 url-import, 4.3 download, 4.4 transfers, 4.5 large-files, 4.6 right-click, 4.7 tray,
5.1 preview, 5.2 edit, 5.3 file-menu, 5.4 select, 5.5 new-rename-delete, 5.6 properties, 5.7 versions, 5.8 share,
5.9 permissions, 5.10 cross-copy,
6.1 folder-sync,
7.1 backup-overview, 7.2 backup-sources, 7.3 connections, 7.4 backup-plan, 7.5 backup-run, 7.6 backup-database,
7.7 ransomware-guard, 7.8 restore, 7.9 status-321, 7.10 encrypted, 7.11 reports,
8.1 settings,
9.1 shortcuts, 9.2 troubleshooting, 9.3 support`
  .split(',')
  .map((entry) => entry.trim());

describe.each(LANGUAGES)('the %s guide', (language) => {
  const off = parseGuide(GUIDE_TEXTS[language], { 'server-images': false });
  const on = parseGuide(GUIDE_TEXTS[language], { 'server-images': true });

  it('parses with server images on and off, and numbers the backup chapter by them', () => {
    const backup = (guide: Guide) => guide.find((chapter) => chapter.id === 'backup')!;
    const guard = (guide: Guide) => guideSections(guide).find((section) => section.id === 'ransomware-guard')!;
    expect(backup(off).sections).toHaveLength(11);
    expect(guard(off).number).toBe('7.7');
    expect(backup(on).sections).toHaveLength(12);
    expect(guard(on).number).toBe('7.8');
    expect(guideSections(off).some((section) => section.id === 'backup-images')).toBe(false);
  });

  it('has the same chapters and sections as the English guide', () => {
    const ids = (guide: Guide) => guide.map((chapter) => [chapter.id, chapter.sections.map((section) => section.id)]);
    expect(ids(on)).toEqual(ids(parseGuide(GUIDE_TEXTS.en, { 'server-images': true })));
    expect(guideSections(off)).toHaveLength(49);
  });

  it('numbers its sections with the ids other places open them at', () => {
    const sections = guideSections(off).map((section) => `${section.number} ${section.id}`);
    expect(sections).toEqual(OUTLINE);
    const withImages = guideSections(on).map((section) => section.id);
    expect(withImages.slice(withImages.indexOf('backup-database') + 1, withImages.indexOf('ransomware-guard'))).toEqual(['backup-images']);
  });

  it('names 68 pictures, each of them made', () => {
    const names = new Set(contentsOf(on).images);
    expect(names.size).toBe(68);
    const missing = [...names].filter((name) => !existsSync(join(PUBLIC, 'guide-assets', language, `${name}.webp`)));
    expect(missing).toEqual([]);
  });

  it('uses only labels of the interface and links to sections that exist', () => {
    const { inline } = contentsOf(on);
    const ids = new Set(guideSections(on).map((section) => section.id));
    const unknownLabels = inline.filter((part) => part.type === 'ui' && !(part.text in VI)).map((part) => (part as { text: string }).text);
    expect(unknownLabels).toEqual([]);
    const links = inline.flatMap((part) => (part.type === 'link' ? [part.href] : []));
    expect(links.filter((href) => href.startsWith('#') && !ids.has(href.slice(1)))).toEqual([]);
    expect(links.filter((href) => !href.startsWith('#') && !href.startsWith('https://'))).toEqual([]);
    expect(inline.filter((part) => part.type === 'keys' && part.keys.some((key) => !key))).toEqual([]);
  });
});

describe('places that open the guide and the tour', () => {
  const ids = new Set(guideSections(parseGuide(GUIDE_TEXTS.en)).map((section) => section.id));

  it('open the guide at sections that exist', () => {
    const opened = SOURCES.flatMap((text) => [
      ...[...text.matchAll(/<GuideButton[^>]*section="([^"]+)"/g)].map((m) => m[1]!),
      ...[...text.matchAll(/(?:setSection|onGuide|openGuide)\((?:\w+,\s*)?'([a-z0-9-]+)'/g)].map((m) => m[1]!),
    ]);
    expect(opened.length).toBeGreaterThan(2);
    expect(opened.filter((id) => !ids.has(id))).toEqual([]);
  });

  it('point the tour at marks the page carries, with texts in both languages', () => {
    const marks = new Set(
      SOURCES.flatMap((text) => [...text.matchAll(/data-(?:sub)?component(?:=|': |": )["']([A-Za-z]+)["']/g)].map((m) => m[1]!)),
    );
    for (const part of SOURCES.flatMap((text) => [...text.matchAll(/part="([A-Za-z]+)"/g)].map((m) => m[1]!))) marks.add(part);
    const wanted = TOURS.flatMap((tour) =>
      tour.steps.flatMap((step) => [step.component, step.subcomponent, ...step.cues.flatMap((cue) => [cue.component, cue.subcomponent])]),
    ).filter((mark): mark is string => !!mark);
    expect(wanted.filter((mark) => !marks.has(mark))).toEqual([]);
    for (const tour of TOURS)
      for (const language of LANGUAGES)
        for (const step of tour.steps) {
          const texts = TOUR_TEXTS[tour.id]![language][step.id];
          expect(texts?.title, `${language} ${step.id}`).toBeTruthy();
          expect(step.cues.filter((cue) => !texts?.cues[cue.id])).toEqual([]);
        }
  });
});
