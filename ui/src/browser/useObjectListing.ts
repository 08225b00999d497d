/** The listing of one folder: first page, further pages, refreshes; only the newest answer counts. */
import { useCallback, useEffect, useRef, useState } from 'react';
import { msg, t } from '../i18n/translate';
import { objectApi } from '../ipc/api';
import { subscribeCacheInvalidation } from '../ipc/client';
import { errorText } from '../ipc/host';
import type { ObjectEntry, ObjectListing } from '../ipc/records';
import { toast } from '../common/toasts';
import { useLatestRequest } from '../common/useLatestRequest';
import { useAppStore } from '../common/stores/app';
import { mergeListings, type Sort } from './rows';

export const REPEATED_CURSOR_MESSAGE = msg('Listing repeated its cursor. Refresh the folder before continuing.');

/**
 * What one "load more" gave: a page (its objects, the token it was asked with and the next one), a
 * failure (already shown), or nothing (no further page, a first page loading, or a newer listing).
 */
export type MorePage =
  | { kind: 'page'; objects: ObjectEntry[]; sent: string; next: string | null }
  | { kind: 'failed' }
  | { kind: 'none' };

export interface ListingView {
  profileId: string | null;
  bucket: string;
  region: string;
  prefix: string;
}

export interface ObjectListingState {
  listing: ObjectListing | null;
  isLoading: boolean;
  isLoadingMore: boolean;
  error: string | null;
  hasMore: boolean;
  refresh(): void;
  /** Loads the next page; while one loads, answers with that one. */
  loadMore(): Promise<MorePage>;
}

function identityOf(view: ListingView, sort: Sort): string {
  return JSON.stringify([view.profileId, view.bucket, view.region, view.prefix, sort.field, sort.direction]);
}

export function useObjectListing(view: ListingView, sort: Sort): ObjectListingState {
  const [listing, setListing] = useState<ObjectListing | null>(null);
  const [isLoading, setLoading] = useState(true);
  const [isLoadingMore, setLoadingMore] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [token, setTokenState] = useState<string | null>(null);
  // Read by loads already under way, which outlive the render that started them.
  const tokenNow = useRef<string | null>(null);
  const setToken = (next: string | null) => {
    tokenNow.current = next;
    setTokenState(next);
  };
  const requests = useLatestRequest();
  const identity = identityOf(view, sort);
  const current = useRef(identity);
  current.current = identity;
  const loadingMore = useRef<Promise<MorePage> | null>(null);
  const loadingFirst = useRef(false);

  // The bucket's discovered region, when known, is used from the next request on.
  const listPage = (continuationToken: string | null, bypassCache: boolean) =>
    objectApi.listObjects({
      bucketName: view.bucket,
      bucketRegion: useAppStore.getState().discoveredRegions[view.bucket] ?? view.region,
      prefix: view.prefix,
      delimiter: '/',
      continuationToken,
      bypassCache,
      sortField: sort.field,
      sortDirection: sort.direction,
    });

  const loadFirst = useCallback(
    async (bypassCache: boolean) => {
      const number = requests.next();
      if (!view.profileId) {
        setListing(null);
        setLoading(false);
        return;
      }
      const wanted = identity;
      loadingFirst.current = true;
      loadingMore.current = null;
      setListing(null);
      setToken(null);
      setError(null);
      setLoading(true);
      setLoadingMore(false);
      try {
        const answer = await listPage(null, bypassCache);
        if (!requests.isLatest(number) || wanted !== current.current) return;
        if (answer.bucket_region) useAppStore.getState().setDiscoveredRegion(view.bucket, answer.bucket_region);
        setListing(answer);
        setToken(answer.next_continuation_token || null);
      } catch (failure) {
        if (!requests.isLatest(number) || wanted !== current.current) return;
        const text = errorText(failure);
        setError(text || t('Failed to load objects'));
        toast.error(text || t('Failed to load objects'));
      } finally {
        if (requests.isLatest(number)) {
          loadingFirst.current = false;
          setLoading(false);
        }
      }
    },
    // listPage reads the same view and sort that make the identity.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [identity],
  );

  const loadPage = async (): Promise<MorePage> => {
    const number = requests.current();
    const wanted = identity;
    const sent = tokenNow.current;
    if (!sent) return { kind: 'none' };
    setLoadingMore(true);
    try {
      const answer = await listPage(sent, false);
      if (!requests.isLatest(number) || wanted !== current.current) return { kind: 'none' };
      setListing((shown) => (shown ? mergeListings(shown, answer) : answer));
      const next = answer.next_continuation_token || null;
      if (next && next === sent) {
        setToken(null);
        toast.error(t(REPEATED_CURSOR_MESSAGE));
      } else setToken(next);
      return { kind: 'page', objects: answer.objects, sent, next };
    } catch (failure) {
      if (!requests.isLatest(number) || wanted !== current.current) return { kind: 'none' };
      console.error('Load more error:', failure);
      toast.error(errorText(failure));
      return { kind: 'failed' };
    } finally {
      if (requests.isLatest(number)) {
        loadingMore.current = null;
        setLoadingMore(false);
      }
    }
  };

  const loadMore = (): Promise<MorePage> => {
    if (loadingMore.current) return loadingMore.current;
    if (loadingFirst.current || !tokenNow.current) return Promise.resolve({ kind: 'none' });
    loadingMore.current = loadPage();
    return loadingMore.current;
  };

  useEffect(() => {
    void loadFirst(false);
  }, [loadFirst]);

  useEffect(() => subscribeCacheInvalidation(() => void loadFirst(false)), [loadFirst]);

  const refresh = useCallback(() => void loadFirst(true), [loadFirst]);

  return {
    listing,
    isLoading,
    isLoadingMore,
    error,
    hasMore: token !== null,
    refresh,
    loadMore,
  };
}
