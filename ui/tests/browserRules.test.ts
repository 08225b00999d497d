import { describe, expect, it } from 'vitest';
import {
  collectFolderKeys,
  DELETE_KEY_LIMIT,
  FolderListingError,
  INCOMPLETE_LISTING_MESSAGE,
  runInGroups,
} from '../src/browser/bulk';
import { breadcrumbs, joinLocalPath, parentPrefix, pasteDestination } from '../src/browser/paths';
import { filterRows, folderRow, listingRows, mergeListings, nameOf, nextSort, rowIcon, sortRows, type Row } from '../src/browser/rows';
import type { ObjectEntry, ObjectListing } from '../src/ipc/records';

const entry = (key: string, size = 0, last_modified: string | null = null, storage_class: string | null = null): ObjectEntry => ({
  key,
  size,
  last_modified,
  storage_class,
});

const listing = (objects: ObjectEntry[], common_prefixes: string[] = [], next: string | null = null): ObjectListing => ({
  objects,
  common_prefixes,
  next_continuation_token: next,
  is_truncated: next !== null,
  prefix: '',
  bucket_region: null,
});

const collator = new Intl.Collator('en-US', { numeric: true, sensitivity: 'base' });
const keys = (rows: Row[]) => rows.map((row) => row.key);

describe('object table rows', () => {
  const rows = listingRows(
    listing(
      [
        entry('b.txt', 30, '2024-03-01T00:00:00Z', 'GLACIER'),
        entry('A.txt', 10, '2024-01-01T00:00:00Z'),
        entry('c.txt', 20, 'not a date'),
        entry('file10.txt', 5, '2024-02-01T00:00:00Z'),
        entry('file9.txt', 5, null),
      ],
      ['zeta/', 'alpha/'],
    ),
  );

  it.each([
    [{ field: 'name', direction: 'asc' }, ['alpha/', 'zeta/', 'A.txt', 'b.txt', 'c.txt', 'file9.txt', 'file10.txt']],
    [{ field: 'name', direction: 'desc' }, ['zeta/', 'alpha/', 'file10.txt', 'file9.txt', 'c.txt', 'b.txt', 'A.txt']],
    [{ field: 'size', direction: 'desc' }, ['zeta/', 'alpha/', 'b.txt', 'c.txt', 'A.txt', 'file10.txt', 'file9.txt']],
    [{ field: 'date', direction: 'asc' }, ['zeta/', 'alpha/', 'c.txt', 'file9.txt', 'A.txt', 'file10.txt', 'b.txt']],
    [{ field: 'class', direction: 'asc' }, ['zeta/', 'alpha/', 'b.txt', 'A.txt', 'c.txt', 'file10.txt', 'file9.txt']],
  ] as const)('sorts by %o with folders first (equal ones keep their order)', (sort, expected) => {
    expect(keys(sortRows(rows, sort, collator))).toEqual(expected);
  });

  it('builds rows with names, missing times as 0 and STANDARD as the default class', () => {
    const c = rows.find((row) => row.key === 'c.txt');
    expect(c).toMatchObject({ name: 'c.txt', modifiedTimestamp: 0, storageClass: 'STANDARD', isFolder: false });
    expect(folderRow('photos/2024/')).toMatchObject({ name: '2024', isFolder: true, size: 0, storageClass: '' });
    expect(nameOf('a/b/c.txt')).toBe('c.txt');
    expect(nameOf('/')).toBe('/');
  });

  it.each([
    [{ field: 'name', direction: 'asc' }, 'name', { field: 'name', direction: 'desc' }],
    [{ field: 'name', direction: 'desc' }, 'name', { field: 'name', direction: 'asc' }],
    [{ field: 'name', direction: 'asc' }, 'size', { field: 'size', direction: 'desc' }],
    [{ field: 'size', direction: 'desc' }, 'date', { field: 'date', direction: 'desc' }],
    [{ field: 'date', direction: 'asc' }, 'class', { field: 'class', direction: 'asc' }],
  ] as const)('from %o a click on %s sorts %o', (current, field, expected) => {
    expect(nextSort(current, field)).toEqual(expected);
  });

  it('merges pages by key, the later entry winning, in first-seen order', () => {
    const first = { ...listing([entry('a', 1), entry('b', 2)], ['x/'], 't1'), prefix: 'p/' };
    const next = { ...listing([entry('b', 20), entry('c', 3)], ['x/', 'y/']), prefix: 'other/' };
    const merged = mergeListings(first, next);
    expect(merged.objects.map((o) => [o.key, o.size])).toEqual([
      ['a', 1],
      ['b', 20],
      ['c', 3],
    ]);
    expect(merged.common_prefixes).toEqual(['x/', 'y/']);
    expect(merged.prefix).toBe('p/');
    expect(merged.next_continuation_token).toBeNull();
  });

  it('filters by key ignoring case', () => {
    expect(keys(filterRows(rows, 'ALP'))).toEqual(['alpha/']);
    expect(keys(filterRows(rows, 'file1'))).toEqual(['file10.txt']);
    expect(filterRows(rows, '')).toBe(rows);
  });

  it.each([
    ['photo.JPG', 'image'],
    ['clip.mp4', 'video'],
    ['doc.pdf', 'pdf'],
    ['data.json', 'json'],
    ['main.ts', 'code'],
    ['notes.txt', 'text'],
    ['backup.tar', 'archive'],
    ['.env', 'other'],
    ['README', 'other'],
  ])('shows %s with the %s icon', (name, icon) => {
    expect(rowIcon({ name, isFolder: false })).toBe(icon);
  });
});

describe('folder paths', () => {
  it.each([
    ['', ['b']],
    ['a/', ['b', 'a']],
    ['a/b/', ['b', 'a', 'b']],
    ['a/b/c/', ['b', 'a', 'b', 'c']],
    ['a/b/c/d/', ['b', '…', 'c', 'd']],
    ['a/b/c/d/e/f/', ['b', '…', 'e', 'f']],
  ])('the breadcrumb of %j', (prefix, labels) => {
    const crumbs = breadcrumbs('b', prefix);
    expect(crumbs.map((c) => c.label)).toEqual(labels);
    expect(crumbs[0]?.prefix).toBe('');
    if (prefix) expect(crumbs[crumbs.length - 1]?.prefix).toBe(prefix);
  });

  it.each([
    ['', ''],
    ['a/', ''],
    ['a/b/', 'a/'],
    ['a/b/c.txt', 'a/b/'],
  ])('the parent of %j is %j', (prefix, parent) => {
    expect(parentPrefix(prefix)).toBe(parent);
  });

  const here = { bucket: 'b', region: 'r', prefix: 'docs/' };
  it.each([
    [{ bucket: 'b', region: 'r', key: 'other/report.txt', isFolder: false }, 'docs/report.txt'],
    [{ bucket: 'b', region: 'r', key: 'docs/report.txt', isFolder: false }, 'docs/report-1700000000000.txt'],
    [{ bucket: 'b', region: 'r', key: 'docs/archive.tar.gz', isFolder: false }, 'docs/archive.tar-1700000000000.gz'],
    [{ bucket: 'b', region: 'r', key: 'docs/README', isFolder: false }, 'docs/README-1700000000000'],
    [{ bucket: 'b', region: 'r', key: 'docs/photos/', isFolder: true }, 'docs/photos-1700000000000/'],
    [{ bucket: 'other', region: 'r', key: 'docs/report.txt', isFolder: false }, 'docs/report.txt'],
    [{ bucket: 'b', region: 'r', key: 'photos/', isFolder: true }, 'docs/photos/'],
  ])('pastes %o as %s', (source, destination) => {
    expect(pasteDestination(source, here, 1_700_000_000_000)).toBe(destination);
  });

  it.each([
    ['/home/u/Downloads/', 'a.txt', '/home/u/Downloads/a.txt'],
    ['/home/u', '/a.txt', '/home/u/a.txt'],
    ['C:\\Users\\u\\', 'a.txt', 'C:\\Users\\u\\a.txt'],
    ['C:/Users\\u', 'a.txt', 'C:/Users\\u/a.txt'],
  ])('joins %s and %s', (folder, name, joined) => {
    expect(joinLocalPath(folder, name)).toBe(joined);
  });
});

describe('bulk calls', () => {
  it('runs five at a time and starts no group after a failed one', async () => {
    let running = 0;
    let most = 0;
    const started: number[] = [];
    const result = await runInGroups([1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12], async (n) => {
      started.push(n);
      running += 1;
      most = Math.max(most, running);
      await new Promise((resolve) => setTimeout(resolve, 1));
      running -= 1;
      if (n === 7 || n === 9) throw new Error(`broken ${n}`);
    });
    expect(most).toBe(5);
    expect(started.sort((a, b) => a - b)).toEqual([1, 2, 3, 4, 5, 6, 7, 8, 9, 10]);
    expect(result.done).toBe(8);
    expect(result.failures.map((f) => f.item)).toEqual([7, 9]);
  });

  const page = (keysOnPage: string[], next: string | null): ObjectListing => listing(keysOnPage.map((k) => entry(k)), [], next);

  it('collects every key of a two-level folder across pages, with the folder itself', async () => {
    const pages: Record<string, ObjectListing> = {
      'a/|': page(['a/x', 'a/sub/'], 't1'),
      'a/|t1': page(['a/sub/y', 'a/sub/z'], null),
    };
    const seen: Array<[string, string | null]> = [];
    const collected = await collectFolderKeys(
      ['a/'],
      async (folder, token) => {
        seen.push([folder, token]);
        return pages[`${folder}|${token ?? ''}`] as ObjectListing;
      },
      () => {},
    );
    expect(collected).toEqual(['a/x', 'a/sub/', 'a/sub/y', 'a/sub/z', 'a/']);
    expect(seen).toEqual([
      ['a/', null],
      ['a/', 't1'],
    ]);
  });

  const failure = async (list: (folder: string, token: string | null) => Promise<ObjectListing>, check = () => {}) => {
    try {
      await collectFolderKeys(['big/'], list, check);
    } catch (error) {
      expect(error).toBeInstanceOf(FolderListingError);
      return (error as FolderListingError).cause;
    }
    throw new Error('the collection should have failed');
  };

  it.each([
    ['a 101st page', async (_: string, token: string | null) => page(['k'], `t${Number((token ?? 't0').slice(1)) + 1}`)],
    ['a repeated token', async () => page(['k'], 'same')],
    ['a truncated page without a token', async () => ({ ...page(['k'], null), is_truncated: true })],
    [
      'more than 100,000 keys',
      async (_: string, token: string | null) =>
        page(
          Array.from({ length: 1000 }, (_, i) => `k${token ?? ''}-${i}`),
          `t${Number((token ?? 't0').slice(1)) + 1}`,
        ),
    ],
  ])('refuses %s', async (_, list) => {
    const cause = await failure(list);
    expect((cause as Error).message).toBe(INCOMPLETE_LISTING_MESSAGE);
  });

  it('stops when the profile changes', async () => {
    const cause = await failure(
      async () => page(['k'], null),
      () => {
        throw new Error('The active profile changed. Nothing was deleted.');
      },
    );
    expect((cause as Error).message).toBe('The active profile changed. Nothing was deleted.');
    expect(DELETE_KEY_LIMIT).toBe(100_000);
  });
});
