import { create } from 'zustand';
import { persist } from 'zustand/middleware';
import { persistedStorage } from '../../base/browserStorage';

export type ThemeMode = 'light' | 'dark' | 'system';

interface AppFields {
  themeMode: ThemeMode;
  sidebarOpen: boolean;
  sidebarWidth: number;
  discoveredRegions: Record<string, string>;
}

interface AppState extends AppFields {
  setThemeMode(mode: ThemeMode): void;
  toggleSidebar(): void;
  setSidebarOpen(open: boolean): void;
  setSidebarWidth(width: number): void;
  setDiscoveredRegion(bucket: string, region: string): void;
  clearDiscoveredRegions(): void;
  resetApp(): void;
}

/** Earlier versions kept open tabs; they are dropped. */
export function migrateAppState(stored: unknown): AppFields {
  const state = { ...(stored as Record<string, unknown>) };
  delete state.tabs;
  delete state.activeTabId;
  return state as unknown as AppFields;
}

export const useAppStore = create<AppState>()(
  persist(
    (set) => ({
      themeMode: 'system',
      sidebarOpen: true,
      sidebarWidth: 280,
      discoveredRegions: {},
      setThemeMode: (themeMode) => set({ themeMode }),
      toggleSidebar: () => set((s) => ({ sidebarOpen: !s.sidebarOpen })),
      setSidebarOpen: (sidebarOpen) => set({ sidebarOpen }),
      setSidebarWidth: (sidebarWidth) => set({ sidebarWidth }),
      setDiscoveredRegion: (bucket, region) =>
        set((s) => ({ discoveredRegions: { ...s.discoveredRegions, [bucket]: region } })),
      clearDiscoveredRegions: () => set({ discoveredRegions: {} }),
      resetApp: () => set({ discoveredRegions: {} }),
    }),
    {
      name: 'ambrel-data-app-v2',
      version: 1,
      storage: persistedStorage(),
      migrate: migrateAppState,
      partialize: ({ themeMode, sidebarOpen, sidebarWidth, discoveredRegions }) => ({
        themeMode,
        sidebarOpen,
        sidebarWidth,
        discoveredRegions,
      }),
    },
  ),
);
