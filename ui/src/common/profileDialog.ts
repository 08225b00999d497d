import { create } from 'zustand';
import type { Profile } from '../ipc/records';
import { AMBREL_PAGES } from './constants';

interface ProfileDialogState {
  open: boolean;
  /** The profile the dialog edits; none opens its list. */
  profile: Profile | null;
  show(profile?: Profile): void;
  hide(): void;
}

/** The shell's storage profile dialog, which any page can open. */
export const useProfileDialogStore = create<ProfileDialogState>()((set) => ({
  open: false,
  profile: null,
  show: (profile) => set({ open: true, profile: profile ?? null }),
  hide: () => set({ open: false, profile: null }),
}));

export type Mode = 'account' | 'config';

interface ModeState {
  mode: Mode;
  lastPath: Record<Mode, string | null>;
  seen(path: string, query: string): void;
}

/** Which half of the app is shown, and where each half was left. */
export const useModeStore = create<ModeState>()((set) => ({
  mode: 'config',
  lastPath: { account: null, config: null },
  seen: (path, query) => {
    if (path === '/settings' || path === '/guide') return;
    const mode: Mode = AMBREL_PAGES.includes(path) ? 'account' : 'config';
    set((s) => ({ mode, lastPath: { ...s.lastPath, [mode]: path + query } }));
  },
}));
