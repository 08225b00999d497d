/** Bulk work of the storage browser: calls five at a time, and the safe collection of folder keys. */
import type { ObjectListing } from '../ipc/records';
import { msg } from '../i18n/translate';
import { nameOf } from './rows';

export const BULK_GROUP_SIZE = 5;

export interface BulkFailure<T> {
  item: T;
  error: unknown;
}

export interface BulkResult<T> {
  done: number;
  failures: BulkFailure<T>[];
}

const pause = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

/**
 * Runs the work in groups of five running together. A failure lets the rest of its group finish
 * and starts no further group; every failure of that group is reported.
 */
export async function runInGroups<T>(
  items: T[],
  work: (item: T) => Promise<unknown>,
  options: { pauseMs?: number; size?: number } = {},
): Promise<BulkResult<T>> {
  const size = options.size ?? BULK_GROUP_SIZE;
  let done = 0;
  for (let start = 0; start < items.length; start += size) {
    if (start > 0 && options.pauseMs) await pause(options.pauseMs);
    const group = items.slice(start, start + size);
    const outcomes = await Promise.allSettled(group.map((item) => work(item)));
    const failures: BulkFailure<T>[] = [];
    outcomes.forEach((outcome, index) => {
      if (outcome.status === 'fulfilled') done += 1;
      else failures.push({ item: group[index] as T, error: outcome.reason });
    });
    if (failures.length) return { done, failures };
  }
  return { done, failures: [] };
}

/** "name: error" for each failure, one per line, so that every failed item is named. */
export function describeFailures<T>(failures: BulkFailure<T>[], keyOf: (item: T) => string, text: (error: unknown) => string): string {
  return failures.map(({ item, error }) => `${nameOf(keyOf(item))}: ${text(error)}`).join('\n');
}

export const FOLDER_PAGE_LIMIT = 100;
export const DELETE_KEY_LIMIT = 100_000;
export const INCOMPLETE_LISTING_MESSAGE = msg('Folder listing is incomplete or exceeds the safety limit. Select a smaller prefix.');
export const PROFILE_CHANGED_NOTHING_DELETED = msg('The active profile changed. Nothing was deleted.');

export class FolderListingError extends Error {
  constructor(
    readonly folder: string,
    readonly cause: unknown,
  ) {
    super(folder);
  }
}

/**
 * Every key under each folder (and the folder key itself), reading flat listings page by page.
 * Stops with `FolderListingError` when a folder cannot be listed completely within the limits or
 * the profile changes, so that nothing is ever deleted partly.
 */
export async function collectFolderKeys(
  folders: string[],
  listPage: (folder: string, token: string | null) => Promise<ObjectListing>,
  checkProfile: () => void,
): Promise<string[]> {
  const keys: string[] = [];
  for (const folder of folders) {
    try {
      const seen = new Set<string>();
      let token: string | null = null;
      for (let pages = 0; ; ) {
        if (pages === FOLDER_PAGE_LIMIT) throw new Error(INCOMPLETE_LISTING_MESSAGE);
        const page: ObjectListing = await listPage(folder, token);
        pages += 1;
        checkProfile();
        for (const entry of page.objects) keys.push(entry.key);
        if (keys.length > DELETE_KEY_LIMIT) throw new Error(INCOMPLETE_LISTING_MESSAGE);
        if (!page.is_truncated) break;
        const next = page.next_continuation_token;
        if (!next || seen.has(next)) throw new Error(INCOMPLETE_LISTING_MESSAGE);
        seen.add(next);
        token = next;
      }
      if (!keys.includes(folder)) keys.push(folder);
    } catch (error) {
      throw new FolderListingError(folder, error);
    }
  }
  return keys;
}
