/** Brings an object another page asked to show (a search hit, a recent file) into view and selects it. */
import { useEffect, type RefObject } from 'react';
import type { TableVirtuosoHandle } from 'react-virtuoso';
import { useT } from '../i18n/translate';
import { folderOf } from '../common/format';
import { useRevealStore } from '../common/reveal';
import { toast } from '../common/toasts';
import type { FolderView } from './actions';
import { nameOf, type Row } from './rows';
import type { ObjectListingState } from './useObjectListing';
import type { Selection } from './useSelection';

export function useReveal(
  view: FolderView,
  rows: Row[],
  listing: Pick<ObjectListingState, 'listing' | 'isLoading' | 'isLoadingMore' | 'hasMore'>,
  select: Selection['set'],
  table: RefObject<TableVirtuosoHandle | null>,
): void {
  const t = useT();
  const reveal = useRevealStore((s) => s.target);
  const { listing: loaded, isLoading, isLoadingMore, hasMore } = listing;
  useEffect(() => {
    if (!reveal || isLoading || !loaded) return;
    if (reveal.expiresAt < Date.now()) {
      useRevealStore.getState().clear();
      return;
    }
    if (reveal.bucket !== view.bucket || reveal.profileId !== view.profileId || folderOf(reveal.key) !== view.prefix) return;
    const index = rows.findIndex((row) => row.key === reveal.key);
    if (index >= 0) {
      useRevealStore.getState().clear();
      select([reveal.key]);
      table.current?.scrollToIndex({ index, align: 'center' });
    } else if (!hasMore && !isLoadingMore) {
      useRevealStore.getState().clear();
      toast.warning(t('{name} is not in this folder', { name: nameOf(reveal.key) }), t('It may have been moved, renamed or deleted since.'));
    }
  }, [reveal, isLoading, isLoadingMore, loaded, rows, hasMore, view, t, select, table]);
}
