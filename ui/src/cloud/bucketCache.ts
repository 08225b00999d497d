/** The bucket list of each project, read at most once a minute unless forced. */
import { useEffect } from 'react';
import { create } from 'zustand';
import { storageApi, type Bucket } from '../common/cloudAccount/cloudApi';
import { AmbrelError } from '../common/cloudAccount/errors';
import { localeTag } from '../i18n/translate';

export const BUCKET_CACHE_MS = 60_000;

interface Entry {
  buckets: Bucket[];
  loading: boolean;
  error: AmbrelError | null;
  at: number;
}

interface BucketCacheState {
  entries: Record<string, Entry>;
  load(project: string, force?: boolean): Promise<void>;
  clear(): void;
}

const EMPTY: Entry = { buckets: [], loading: false, error: null, at: 0 };

export const useBucketCache = create<BucketCacheState>()((set, get) => {
  const update = (project: string, change: Partial<Entry>) =>
    set((s) => ({ entries: { ...s.entries, [project]: { ...(s.entries[project] ?? EMPTY), ...change } } }));
  return {
    entries: {},
    load: async (project, force = false) => {
      const entry = get().entries[project];
      if (entry?.loading) return;
      if (!force && entry && entry.at > 0 && !entry.error && Date.now() - entry.at < BUCKET_CACHE_MS) return;
      update(project, { loading: true });
      try {
        const buckets = await storageApi.buckets(project);
        const collator = new Intl.Collator(localeTag());
        update(project, { buckets: [...buckets].sort((a, b) => collator.compare(a.name, b.name)), loading: false, error: null, at: Date.now() });
      } catch (error) {
        // A lost session has already signed the user out (the client reports it).
        update(project, { loading: false, error: error instanceof AmbrelError ? error : null, at: Date.now() });
      }
    },
    clear: () => set({ entries: {} }),
  };
});

/** The project's buckets, read when a view opens them. */
export function useAmbrelBuckets(project: string | undefined) {
  const entry = useBucketCache((s) => (project ? s.entries[project] : undefined));
  const load = useBucketCache((s) => s.load);
  useEffect(() => {
    if (project) void load(project);
  }, [project, load]);
  return {
    buckets: entry?.buckets ?? [],
    loading: !entry || entry.loading || entry.at === 0,
    error: entry?.error ?? null,
    refresh: () => (project ? load(project, true) : Promise.resolve()),
  };
}
