import { create } from 'zustand';
import { AMBREL_PAGES } from '../common/constants';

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
