/** Rules of the version history list: states, paging limit and cursor repetition. */
import type { ObjectVersion, VersionCursor, VersionHistory } from '../ipc/records';
import { msg } from '../i18n/translate';

/** 100 pages of at most 100 entries. */
export const HISTORY_PAGE_LIMIT = 100;

export function versionState(version: Pick<ObjectVersion, 'is_latest' | 'is_delete_marker'>): string {
  if (version.is_delete_marker) return version.is_latest ? msg('Current deletion') : msg('Delete marker');
  return version.is_latest ? msg('Current') : msg('Older version');
}

/** A next cursor equal to one already answered would page in a circle. */
export function isRepeatedCursor(next: VersionCursor | null, pages: VersionHistory[]): boolean {
  return (
    next !== null &&
    pages.some((p) => p.next !== null && p.next.key_marker === next.key_marker && p.next.version_id_marker === next.version_id_marker)
  );
}
