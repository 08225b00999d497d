import { create } from 'zustand';
import type { Profile } from '../ipc/records';

interface ProfileDialogState {
  open: boolean;
  /** The profile the dialog edits; none opens its list. */
  profile: Profile | null;
  show(profile?: Profile): void;
  hide(): void;
}

/** The frame's storage profile dialog, which any page can open. */
export const useProfileDialogStore = create<ProfileDialogState>()((set) => ({
  open: false,
  profile: null,
  show: (profile) => set({ open: true, profile: profile ?? null }),
  hide: () => set({ open: false, profile: null }),
}));
