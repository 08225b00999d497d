/** The update prompts' state, in memory only: a reload asks again. */
import { create } from 'zustand';
import type { IdleCheck, UpdateStateView } from '../ipc/commands';

interface UpdateStore {
  view: UpdateStateView | null;
  laterFor: string | null;
  promptedFor: string | null;
  confirm: IdleCheck | null;
  setView(view: UpdateStateView): void;
  later(version: string): void;
  prompted(version: string): void;
  setConfirm(counts: IdleCheck | null): void;
}

export const useUpdateStore = create<UpdateStore>()((set) => ({
  view: null,
  laterFor: null,
  promptedFor: null,
  confirm: null,
  setView: (view) => set({ view }),
  later: (laterFor) => set({ laterFor }),
  prompted: (promptedFor) => set({ promptedFor }),
  setConfirm: (confirm) => set({ confirm }),
}));
