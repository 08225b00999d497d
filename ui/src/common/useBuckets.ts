/** The cached bucket list of the active profile, shared by every view that shows buckets. */
import { useCallback, useEffect, useRef, useState, useSyncExternalStore } from 'react';
import { bucketApi } from '../ipc/api';
import { subscribeCacheInvalidation } from '../ipc/client';
import type { BucketWithRegion } from '../ipc/records';
import { useLatestRequest } from './useLatestRequest';
import { useProfileStore } from './stores/profiles';
import { useSettingsStore } from './stores/settings';

export const BUCKET_CACHE_MS = 1_800_000;
const FOCUS_REFRESH_MS = 60_000;

interface CacheEntry {
  buckets: BucketWithRegion[];
  readAt: number;
}

const cache = new Map<string, CacheEntry>();
const inFlight = new Map<string, Promise<BucketWithRegion[]>>();
// Bumped on every invalidation so that views drop their read times and running answers.
let generation = 0;
let lastInvalidationReloads = false;
const generationListeners = new Set<() => void>();

function bump(reload = false): void {
  generation += 1;
  lastInvalidationReloads = reload;
  for (const listener of [...generationListeners]) listener();
}

/** Drops one profile's entry, or all. */
export function invalidateBucketCache(profileId?: string): void {
  if (profileId) cache.delete(profileId);
  else cache.clear();
  bump();
}

subscribeCacheInvalidation((scope) => {
  cache.clear();
  if (scope === 'buckets') inFlight.clear();
  bump(scope === 'buckets');
});

function bucketError(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === 'string') return error;
  if (error && typeof error === 'object') return JSON.stringify(error);
  return 'Failed to load buckets';
}

function load(profileId: string): Promise<BucketWithRegion[]> {
  let request = inFlight.get(profileId);
  if (!request) {
    request = bucketApi.listBucketsWithRegions().finally(() => inFlight.delete(profileId));
    inFlight.set(profileId, request);
  }
  return request;
}

export function useBuckets({ enabled = true }: { enabled?: boolean } = {}) {
  const profileId = useProfileStore((s) => s.activeProfileId);
  const currentGeneration = useSyncExternalStore(
    (listener) => {
      generationListeners.add(listener);
      return () => generationListeners.delete(listener);
    },
    () => generation,
  );
  const [buckets, setBuckets] = useState<BucketWithRegion[]>([]);
  const [readAt, setReadAt] = useState<number | null>(null);
  const [isLoading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const requests = useLatestRequest();
  const mounted = useRef(true);

  const fetchBuckets = useCallback(
    async (force = false) => {
      const number = requests.next();
      if (!profileId) {
        setBuckets([]);
        setReadAt(null);
        setLoading(false);
        return;
      }
      const cached = cache.get(profileId);
      if (!force && cached && Date.now() - cached.readAt < BUCKET_CACHE_MS) {
        setBuckets(cached.buckets);
        setReadAt(cached.readAt);
        setError(null);
        return;
      }
      setLoading(true);
      try {
        const answer = await load(profileId);
        const current = requests.isLatest(number) && mounted.current;
        if (!current || useProfileStore.getState().activeProfileId !== profileId) return;
        const entry = { buckets: answer, readAt: Date.now() };
        cache.set(profileId, entry);
        setBuckets(answer);
        setReadAt(entry.readAt);
        setError(null);
      } catch (failure) {
        if (!requests.isLatest(number) || !mounted.current) return;
        setBuckets([]);
        setError(bucketError(failure));
      } finally {
        if (requests.isLatest(number) && mounted.current) setLoading(false);
      }
    },
    [profileId, requests],
  );

  const refresh = useCallback(async () => {
    if (profileId) cache.delete(profileId);
    await bucketApi.refreshS3Client().catch(() => undefined);
    await fetchBuckets(true);
  }, [fetchBuckets, profileId]);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const lastGeneration = useRef(currentGeneration);
  useEffect(() => {
    if (!enabled) return;
    const invalidated = lastGeneration.current !== currentGeneration;
    lastGeneration.current = currentGeneration;
    if (invalidated) {
      setReadAt(null);
      if (lastInvalidationReloads) void fetchBuckets(true);
      return;
    }
    void fetchBuckets();
  }, [enabled, fetchBuckets, currentGeneration, profileId]);

  useEffect(() => {
    if (!enabled) return;
    const onVisible = () => {
      if (document.visibilityState !== 'visible' || !profileId) return;
      if (!useSettingsStore.getState().autoRefreshOnFocus) return;
      const entry = cache.get(profileId);
      if (!entry || Date.now() - entry.readAt > FOCUS_REFRESH_MS) void fetchBuckets(true);
    };
    document.addEventListener('visibilitychange', onVisible);
    return () => document.removeEventListener('visibilitychange', onVisible);
  }, [enabled, fetchBuckets, profileId]);

  return {
    buckets: profileId ? buckets : [],
    isLoading,
    error,
    refresh,
    fetchBuckets,
    isCached: readAt !== null && !isLoading,
    cacheAge: readAt === null ? null : Date.now() - readAt,
  };
}
