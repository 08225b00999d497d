import { create } from 'zustand';
import { persist } from 'zustand/middleware';
import { persistedStorage } from '../../base/browserStorage';

export interface RecentPathEntry {
  path: string;
  profileId?: string | null;
}

/** A bucket, folder or file the user opened or starred; a bucket root has an empty key. */
export interface HistoryItem {
  key: string;
  name: string;
  bucket: string;
  region: string;
  profileId: string | null;
  isFolder: boolean;
  [extra: string]: unknown;
}

export interface RecentItem extends HistoryItem {
  timestamp: number;
}

interface HistoryFields {
  recentPaths: string[];
  recentPathEntries: RecentPathEntry[];
  recentItems: RecentItem[];
  favorites: HistoryItem[];
}

interface HistoryState extends HistoryFields {
  addPath(path: string, profileId: string | null): void;
  addRecent(item: HistoryItem): void;
  addFavorite(item: HistoryItem): void;
  removeFavorite(key: string, bucket?: string, profileId?: string | null): void;
  isFavorite(key: string, bucket?: string, profileId?: string | null): boolean;
  clearFavorites(profileId?: string | null): void;
  clearRecent(profileId?: string | null): void;
  clearHistory(profileId?: string | null): void;
}

const RECENT_PATH_LIMIT = 20;
const RECENT_ITEM_LIMIT = 50;

function sameItem(a: HistoryItem, b: HistoryItem): boolean {
  return a.key === b.key && a.bucket === b.bucket && a.region === b.region && a.profileId === b.profileId;
}

function matches(item: HistoryItem, key: string, bucket?: string, profileId?: string | null): boolean {
  return (
    item.key === key && (bucket === undefined || item.bucket === bucket) && (profileId == null || item.profileId === profileId)
  );
}

/** Older stores kept only `recentPaths`; their entries are rebuilt from it. */
export function mergeHistory(persisted: unknown, current: HistoryState): HistoryState {
  const stored = (persisted ?? {}) as Partial<HistoryFields>;
  const recentPaths = Array.isArray(stored.recentPaths) ? stored.recentPaths : current.recentPaths;
  const recentPathEntries = Array.isArray(stored.recentPathEntries)
    ? stored.recentPathEntries
    : recentPaths.map((path) => ({ path }));
  return { ...current, ...stored, recentPaths, recentPathEntries };
}

export const useHistoryStore = create<HistoryState>()(
  persist(
    (set, get) => ({
      recentPaths: [],
      recentPathEntries: [],
      recentItems: [],
      favorites: [],
      addPath: (path, profileId) =>
        set((s) => ({
          recentPaths: [path, ...s.recentPaths.filter((p) => p !== path)].slice(0, RECENT_PATH_LIMIT),
          recentPathEntries: [
            { path, profileId },
            ...s.recentPathEntries.filter((e) => !(e.path === path && (e.profileId ?? null) === profileId)),
          ].slice(0, RECENT_PATH_LIMIT),
        })),
      addRecent: (item) =>
        set((s) => ({
          recentItems: [{ ...item, timestamp: Date.now() }, ...s.recentItems.filter((r) => !sameItem(r, item))].slice(
            0,
            RECENT_ITEM_LIMIT,
          ),
        })),
      addFavorite: (item) =>
        set((s) => (s.favorites.some((f) => sameItem(f, item)) ? s : { favorites: [...s.favorites, item] })),
      removeFavorite: (key, bucket, profileId) =>
        set((s) => ({ favorites: s.favorites.filter((f) => !matches(f, key, bucket, profileId)) })),
      isFavorite: (key, bucket, profileId) => get().favorites.some((f) => matches(f, key, bucket, profileId)),
      clearFavorites: (profileId) =>
        set((s) => ({ favorites: profileId ? s.favorites.filter((f) => f.profileId !== profileId) : [] })),
      clearRecent: (profileId) =>
        set((s) => ({ recentItems: profileId ? s.recentItems.filter((r) => r.profileId !== profileId) : [] })),
      clearHistory: (profileId) =>
        set((s) =>
          profileId
            ? {
                recentPathEntries: s.recentPathEntries.filter((e) => e.profileId !== profileId),
                recentItems: s.recentItems.filter((r) => r.profileId !== profileId),
              }
            : { recentPaths: [], recentPathEntries: [], recentItems: [] },
        ),
    }),
    {
      name: 'ambrel-data-history',
      version: 0,
      storage: persistedStorage(),
      merge: mergeHistory,
      partialize: ({ recentPaths, recentPathEntries, recentItems, favorites }) => ({
        recentPaths,
        recentPathEntries,
        recentItems,
        favorites,
      }),
    },
  ),
);
