import { create } from 'zustand';
import { setActiveProfileSource } from '../../ipc/activeProfile';
import type { Profile } from '../../ipc/records';
import { useClipboardStore } from './clipboard';

interface ProfileState {
  profiles: Profile[];
  lockedProfileIds: string[];
  activeProfileId: string | null;
  isLoading: boolean;
  error: string | null;
  setProfiles(profiles: Profile[]): void;
  setLockedProfileIds(ids: string[]): void;
  addProfile(profile: Profile): void;
  updateProfile(id: string, profile: Profile): void;
  setLoading(loading: boolean): void;
  setError(error: string | null): void;
  setActiveProfileId(id: string | null): void;
  removeProfile(id: string): void;
}

/** The storage profiles, in memory; the source of every call's `expectedProfileId`. */
export const useProfileStore = create<ProfileState>()((set, get) => ({
  profiles: [],
  lockedProfileIds: [],
  activeProfileId: null,
  isLoading: false,
  error: null,
  setProfiles: (profiles) => set({ profiles }),
  setLockedProfileIds: (lockedProfileIds) => set({ lockedProfileIds }),
  addProfile: (profile) => set((s) => ({ profiles: [...s.profiles, profile] })),
  updateProfile: (id, profile) => set((s) => ({ profiles: s.profiles.map((p) => (p.id === id ? profile : p)) })),
  setLoading: (isLoading) => set({ isLoading }),
  setError: (error) => set({ error }),
  setActiveProfileId: (id) => {
    // A cut of another profile's objects cannot be pasted elsewhere; a copy can.
    const clipboard = useClipboardStore.getState();
    if (!id || (clipboard.mode === 'move' && clipboard.items.some((item) => item.profileId !== id))) clipboard.clear();
    set({ activeProfileId: id });
  },
  removeProfile: (id) => {
    const clipboard = useClipboardStore.getState();
    if (clipboard.items.some((item) => item.profileId === id)) clipboard.clear();
    set({
      profiles: get().profiles.filter((p) => p.id !== id),
      activeProfileId: get().activeProfileId === id ? null : get().activeProfileId,
    });
  },
}));

// Every command call carries this profile and is refused once it is no longer the active one.
setActiveProfileSource(() => useProfileStore.getState().activeProfileId);

export function activeProfile(state: { profiles: Profile[]; activeProfileId: string | null }): Profile | undefined {
  return state.profiles.find((p) => p.id === state.activeProfileId);
}
