/** Starring the bucket's root or one of its rows as a favourite. */
import { t } from '../i18n/translate';
import { toast } from '../common/toasts';
import { useHistoryStore } from '../common/stores/history';
import type { FolderView } from './actions';
import { nameOf, type Row } from './rows';

export interface FavoriteToggle {
  isFavorite(key: string): boolean;
  /** A row, or none for the bucket's root. */
  toggle(row: Row | null): void;
}

export function useFavoriteToggle(view: FolderView): FavoriteToggle {
  const favorites = useHistoryStore((s) => s.favorites);
  const isFavorite = (key: string) => favorites.some((f) => f.key === key && f.bucket === view.bucket && f.profileId === view.profileId);
  const toggle = (row: Row | null) => {
    const history = useHistoryStore.getState();
    const key = row?.key ?? '';
    if (isFavorite(key)) {
      history.removeFavorite(key, view.bucket, view.profileId);
      toast.success(row ? t('Removed from favorites') : t('Removed bucket from Favorites'));
    } else {
      history.addFavorite({
        key,
        name: row ? nameOf(row.key) : view.bucket,
        bucket: view.bucket,
        region: view.region,
        profileId: view.profileId,
        isFolder: row ? row.isFolder : true,
      });
      toast.success(row ? t('Added to favorites') : t('Added bucket root to Favorites'));
    }
  };
  return { isFavorite, toggle };
}
