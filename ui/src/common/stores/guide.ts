import { create } from 'zustand';
import { persist } from 'zustand/middleware';
import { persistedStorage } from '../../base/browserStorage';

interface GuideState {
  section: string | null;
  setSection(section: string | null): void;
}

/** Where the user guide opens. */
export const useGuideStore = create<GuideState>()(
  persist((set) => ({ section: null, setSection: (section) => set({ section }) }), {
    name: 'ambrel-data-guide',
    version: 0,
    storage: persistedStorage(),
    partialize: ({ section }) => ({ section }),
  }),
);
