import { create } from 'zustand';
import { persist } from 'zustand/middleware';
import { persistedStorage } from '../../base/browserStorage';

export const MIN_TEXT_PREVIEW_SIZE_MB = 1;
export const MAX_TEXT_PREVIEW_SIZE_MB = 100;
export const MIN_BANDWIDTH_KIB = 64;
export const MAX_BANDWIDTH_KIB = 1_048_576;

export interface SettingsFields {
  defaultRegion: string;
  maxConcurrentTransfers: number;
  transferBandwidthKiB: number;
  partsPerUpload: number;
  maxTextPreviewSizeMb: number;
  autoRefreshOnFocus: boolean;
}

interface SettingsState extends SettingsFields {
  setDefaultRegion(region: string): void;
  setMaxConcurrentTransfers(count: number): void;
  setTransferBandwidthKiB(kib: number): void;
  setPartsPerUpload(parts: number): void;
  setMaxTextPreviewSizeMb(mb: number): void;
  setAutoRefreshOnFocus(enabled: boolean): void;
}

/** 0 (no limit) or a whole number from 64 to 1,048,576 KiB/s. */
export function isValidBandwidthKiB(kib: number): boolean {
  return Number.isInteger(kib) && (kib === 0 || (kib >= MIN_BANDWIDTH_KIB && kib <= MAX_BANDWIDTH_KIB));
}

export function isValidPartsPerUpload(parts: number): boolean {
  return Number.isInteger(parts) && parts >= 1 && parts <= 16;
}

export const useSettingsStore = create<SettingsState>()(
  persist(
    (set) => ({
      defaultRegion: 'us-east-1',
      maxConcurrentTransfers: 5,
      transferBandwidthKiB: 0,
      partsPerUpload: 4,
      maxTextPreviewSizeMb: 2,
      autoRefreshOnFocus: false,
      setDefaultRegion: (defaultRegion) => set({ defaultRegion }),
      setMaxConcurrentTransfers: (maxConcurrentTransfers) => set({ maxConcurrentTransfers }),
      setTransferBandwidthKiB: (kib) => {
        if (isValidBandwidthKiB(kib)) set({ transferBandwidthKiB: kib });
      },
      setPartsPerUpload: (parts) => {
        if (isValidPartsPerUpload(parts)) set({ partsPerUpload: parts });
      },
      setMaxTextPreviewSizeMb: (mb) =>
        set({
          maxTextPreviewSizeMb: Math.min(MAX_TEXT_PREVIEW_SIZE_MB, Math.max(MIN_TEXT_PREVIEW_SIZE_MB, Math.round(mb))),
        }),
      setAutoRefreshOnFocus: (autoRefreshOnFocus) => set({ autoRefreshOnFocus }),
    }),
    { name: 'ambrel-data-settings', version: 0, storage: persistedStorage() },
  ),
);
