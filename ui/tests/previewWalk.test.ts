import { describe, expect, it } from 'vitest';
import type { ObjectEntry } from '../src/ipc/records';
import { NOTHING_FOUND, previewFiles, walkToNext } from '../src/browser/previewWalk';
import { folderRow, objectRow, sortRows, type Sort } from '../src/browser/rows';
import type { MorePage } from '../src/browser/useObjectListing';

const entry = (key: string): ObjectEntry => ({ key, size: 1, last_modified: null, storage_class: null });
const collator = new Intl.Collator('en-US', { numeric: true, sensitivity: 'base' });

/** A folder listed in pages of the given keys after the first, each pointing at the next. */
function pagedFolder(pages: string[][]) {
  let at = 0;
  const loadMore = async (): Promise<MorePage> => {
    const keys = pages[at];
    if (!keys) return { kind: 'none' };
    at += 1;
    return { kind: 'page', objects: keys.map(entry), sent: `t${at}`, next: at < pages.length ? `t${at + 1}` : null };
  };
  return { loadMore, asked: () => at };
}

function walk(shown: string[], key: string, pages: string[][], options: { filter?: string; sort?: Sort } = {}) {
  const folder = pagedFolder(pages);
  const sort = options.sort ?? { field: 'name', direction: 'asc' };
  const files = previewFiles(shown.map((k) => objectRow(entry(k))));
  const result = walkToNext({
    files,
    key,
    filter: options.filter ?? '',
    order: (rows) => sortRows(rows, sort, collator),
    loadMore: folder.loadMore,
    current: () => true,
  });
  return { result, folder };
}

describe('the files a preview steps through', () => {
  it('are the previewable files, each once, without folders', () => {
    const rows = [folderRow('docs/'), objectRow(entry('a.txt')), objectRow(entry('b.zip')), objectRow(entry('a.txt')), objectRow(entry('c.png'))];
    expect(previewFiles(rows).map((row) => row.key)).toEqual(['a.txt', 'c.png']);
  });
});

describe('"Next" past the last loaded file', () => {
  it.each([
    ['the first following file of a later page', ['b.txt'], 'b.txt', [['c.zip'], ['d.txt', 'e.txt']], {}, 'd.txt', 2],
    ['a file that matches the filter', ['b-report.txt'], 'b-report.txt', [['c.txt', 'd-report.txt']], { filter: 'REPORT' }, 'd-report.txt', 1],
    // Descending by name: a later page's "z.txt" comes before "m.txt" and does not follow it.
    ['the table order, not the page order', ['m.txt'], 'm.txt', [['z.txt'], ['b.txt']], { sort: { field: 'name', direction: 'desc' } as Sort }, 'b.txt', 2],
  ] as const)('finds %s', async (_what, shown, key, pages, options, found, asked) => {
    const { result, folder } = walk([...shown], key, pages.map((page) => [...page]), options);
    const answer = await result;
    expect(answer && 'next' in answer ? answer.next.key : null).toBe(found);
    expect(folder.asked()).toBe(asked);
  });

  it('stops after 20 pages of files that cannot be previewed, and the next walk goes on from there', async () => {
    const pages = [...Array.from({ length: 30 }, (_, i) => [`b-${i}.zip`]), ['z.txt']];
    const folder = pagedFolder(pages);
    const start = { files: previewFiles([objectRow(entry('a.txt'))]), key: 'a.txt', filter: '', order: (rows: ReturnType<typeof previewFiles>) => sortRows(rows, { field: 'name', direction: 'asc' }, collator), loadMore: folder.loadMore, current: () => true };
    expect(await walkToNext(start)).toEqual({ error: NOTHING_FOUND });
    expect(folder.asked()).toBe(20);
    const second = await walkToNext(start);
    expect(second && 'next' in second ? second.next.key : null).toBe('z.txt');
    expect(folder.asked()).toBe(31);
  });

  it('loads nothing more once it no longer belongs to what is shown', async () => {
    const folder = pagedFolder([['b.zip'], ['c.txt']]);
    let shown = true;
    const answer = await walkToNext({
      files: previewFiles([objectRow(entry('a.txt'))]),
      key: 'a.txt',
      filter: '',
      order: (rows) => rows,
      loadMore: async () => {
        shown = false;
        return folder.loadMore();
      },
      current: () => shown,
    });
    expect(answer).toBeNull();
    expect(folder.asked()).toBe(1);
  });
});
