import { create } from 'zustand';
import { persist } from 'zustand/middleware';
import { persistedStorage } from '../../base/browserStorage';

/** A copied or cut object, with the profile it came from. */
export interface ClipboardItem {
  profileId: string;
  [field: string]: unknown;
}

interface ClipboardFields {
  items: ClipboardItem[];
  mode: 'copy' | 'move';
}

interface ClipboardState extends ClipboardFields {
  copy(items: ClipboardItem[]): void;
  cut(items: ClipboardItem[]): void;
  clear(): void;
}

const emptyClipboard: ClipboardFields = { items: [], mode: 'copy' };

export const useClipboardStore = create<ClipboardState>()(
  persist(
    (set) => ({
      ...emptyClipboard,
      copy: (items) => set({ items, mode: 'copy' }),
      cut: (items) => set({ items, mode: 'move' }),
      clear: () => set(emptyClipboard),
    }),
    {
      name: 'ambrel-data-clipboard',
      version: 1,
      storage: persistedStorage(),
      // A clipboard of another version is not trusted: it starts empty.
      migrate: () => emptyClipboard as ClipboardState,
      partialize: ({ items, mode }) => ({ items, mode }),
    },
  ),
);
