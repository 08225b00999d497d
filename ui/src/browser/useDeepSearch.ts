/** The search of the whole bucket below the folder on view; only the newest search counts. */
import { useState } from 'react';
import { localeTag, useLanguage, useT } from '../i18n/translate';
import { objectApi } from '../ipc/api';
import { errorText } from '../ipc/host';
import { toast } from '../common/toasts';
import { useLatestRequest } from '../common/useLatestRequest';
import type { FolderView } from './actions';
import { objectRow, type Row } from './rows';

export const SEARCH_TIMEOUT_MS = 30_000;

function withTimeout<T>(promise: Promise<T>, ms: number, message: string): Promise<T> {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(message)), ms);
    promise.then(
      (value) => {
        clearTimeout(timer);
        resolve(value);
      },
      (error: unknown) => {
        clearTimeout(timer);
        reject(error instanceof Error ? error : new Error(errorText(error)));
      },
    );
  });
}

export function useDeepSearch(view: FolderView) {
  const t = useT();
  const language = useLanguage();
  const [searchRows, setSearchRows] = useState<Row[] | null>(null);
  const [searching, setSearching] = useState(false);
  const searches = useLatestRequest();

  /** Drops a running search and the shown result. */
  const abandonSearch = () => {
    searches.stale();
    setSearching(false);
    setSearchRows(null);
  };

  const runSearch = async (text: string) => {
    const query = text.trim();
    if (!query) return;
    const number = searches.next();
    setSearching(true);
    setSearchRows(null);
    try {
      const result = await withTimeout(
        objectApi.searchObjects(view.bucket, view.region, query, view.prefix),
        SEARCH_TIMEOUT_MS,
        t('Search timed out after 30 seconds'),
      );
      if (!searches.isLatest(number)) return;
      setSearchRows(result.objects.map(objectRow));
      const locale = localeTag(language);
      if (result.is_truncated)
        toast.info(
          t('Search Limit Reached'),
          t('Scanned {scanned} objects and returned {count} matches. Narrow the prefix or query to continue.', {
            scanned: result.scanned_objects.toLocaleString(locale),
            count: result.objects.length.toLocaleString(locale),
          }),
        );
      else if (!result.objects.length) toast.info(t('No Results'), t('No objects found matching "{query}"', { query }));
    } catch (failure) {
      if (searches.isLatest(number)) toast.error(t('Search failed'), errorText(failure));
    } finally {
      if (searches.isLatest(number)) setSearching(false);
    }
  };

  return { searchRows, searching, runSearch, abandonSearch };
}
