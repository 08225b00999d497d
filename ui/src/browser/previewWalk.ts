/** The files a preview steps through, and "Next" past the last loaded one, loading further pages. */
import { msg } from '../i18n/translate';
import { canObjectBePreviewed } from '../common/objectKinds';
import { filterRows, objectRow, type Row } from './rows';
import type { MorePage } from './useObjectListing';

/** Pages one "Next" may load before it stops and lets the user go on. */
export const WALK_PAGES = 20;
export const LOAD_FAILED = msg('Could not load more files. Retry Next or refresh the folder.');
export const CURSOR_REPEATED = msg('Listing repeated its cursor. Refresh the folder.');
export const NOTHING_FOUND = msg('No previewable file in the next 20 pages. Choose Next to continue searching.');

/** The previewable files of the rows, each key once, in the rows' order. */
export function previewFiles(rows: readonly Row[]): Row[] {
  const seen = new Set<string>();
  return rows.filter((row) => {
    if (row.isFolder || row.key.endsWith('/') || !canObjectBePreviewed(row.name) || seen.has(row.key)) return false;
    seen.add(row.key);
    return true;
  });
}

export interface Walk {
  /** The previewable files on view, in the table's order. */
  files: Row[];
  /** The file shown now. */
  key: string;
  /** The folder's filter text; further pages' objects are filtered by it as the table is. */
  filter: string;
  /** The table's order (without the folder grouping, which files do not need). */
  order(rows: Row[]): Row[];
  loadMore(): Promise<MorePage>;
  /** False once the walk's result would no longer belong to what is on screen. */
  current(): boolean;
}

/**
 * Loads further pages until a file follows the shown one: that file, an error text to show, or
 * nothing (no further page, the shown file left the sequence, or the walk is no longer current).
 */
export async function walkToNext(walk: Walk): Promise<{ next: Row } | { error: string } | null> {
  const candidates = new Map(walk.files.map((row) => [row.key, row]));
  const seen = new Set<string>();
  for (let page = 0; page < WALK_PAGES; page += 1) {
    if (!walk.current()) return null;
    const answer = await walk.loadMore();
    if (!walk.current()) return null;
    if (answer.kind === 'failed') return { error: LOAD_FAILED };
    if (answer.kind === 'none') return null;
    seen.add(answer.sent);
    if (answer.next && seen.has(answer.next)) return { error: CURSOR_REPEATED };
    for (const row of filterRows(answer.objects.map(objectRow), walk.filter)) candidates.set(row.key, row);
    const sequence = walk.order(previewFiles([...candidates.values()]));
    const index = sequence.findIndex((row) => row.key === walk.key);
    if (index < 0) return null;
    const next = sequence[index + 1];
    if (next) return { next };
    if (!answer.next) return null;
  }
  return { error: NOTHING_FOUND };
}
