/** Opening the storage browser from other pages, optionally selecting one key once it is listed. */
import { useCallback } from 'react';
import { useNavigate } from 'react-router';
import { create } from 'zustand';
import { useAppStore } from './stores/app';
import { useProfileStore } from './stores/profiles';
import { bucketRoute, DEFAULT_REGION } from './routes';

export const REVEAL_LIFETIME_MS = 30_000;

export interface RevealTarget {
  profileId: string | null;
  bucket: string;
  key: string;
  expiresAt: number;
}

interface RevealState {
  target: RevealTarget | null;
  reveal(target: Omit<RevealTarget, 'expiresAt'>): void;
  clear(): void;
}

export const useRevealStore = create<RevealState>()((set) => ({
  target: null,
  reveal: (target) => set({ target: { ...target, expiresAt: Date.now() + REVEAL_LIFETIME_MS } }),
  clear: () => set({ target: null }),
}));

export interface BucketLocation {
  bucket: string;
  region?: string | null;
  prefix?: string | null;
  /** A key to select once its folder is listed. */
  key?: string | null;
}

export function useOpenBucketLocation(): (location: BucketLocation) => void {
  const navigate = useNavigate();
  return useCallback(
    ({ bucket, region, prefix, key }: BucketLocation) => {
      const chosen = region || useAppStore.getState().discoveredRegions[bucket] || DEFAULT_REGION;
      if (key) useRevealStore.getState().reveal({ profileId: useProfileStore.getState().activeProfileId, bucket, key });
      void navigate(bucketRoute(bucket, chosen, prefix ?? ''));
    },
    [navigate],
  );
}
